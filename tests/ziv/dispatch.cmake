# Tests of the dispatch side of the framework.
vantreld_test(ziv_dispatch_unit_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ipnet_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gzip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/body_test.cpp
  DEPS ziv ZLIB::ZLIB)

# Dispatch through the real server on a loopback port.
vantreld_test(ziv_api_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp
  DEPS ziv ZLIB::ZLIB CURL::libcurl
  LABELS integration)
