# The dispatch side of the framework: trace context, trusted networks, cross-origin
# rules, compression, endpoints and their registry, and the API self-description.
target_sources(ziv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/register.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cors/cors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/gzip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/resp.cpp
)
target_link_libraries(ziv PUBLIC Boost::url PRIVATE ZLIB::ZLIB)
target_sources(ziv PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/actors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/manifest.cpp
)
