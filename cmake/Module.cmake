# vantreld_module(<name> SOURCES ... [DEPS <modules/targets>...] [PRIVATE_DEPS ...])
#
# One static library per module under src/<name>. DEPS are linked publicly. A
# dependency on one of our own modules must already exist as a target: modules are
# added in dependency order, so an upward include (a cycle) fails the configure step.
function(vantreld_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  foreach(dep IN LISTS M_DEPS M_PRIVATE_DEPS)
    if(dep IN_LIST VANTRELD_MODULES AND NOT TARGET ${dep})
      message(FATAL_ERROR "module '${name}' depends on '${dep}', which is not defined before it: "
                          "dependencies must point down the module order (${VANTRELD_MODULES})")
    endif()
  endforeach()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  vantreld_use_pch(${name})
endfunction()

# vantreld_test(<name> SOURCES ... DEPS ... [LABELS ...])
#
# One GoogleTest executable, its tests registered with CTest one by one. The label tsan
# marks the executables that exercise threads, which `make test-tsan` builds and runs.
function(vantreld_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vantreld_use_pch(${name})
  target_compile_definitions(${name} PRIVATE VANTRELD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VANTRELD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One variable only: a list value would be split into separate properties.
  set(props ENVIRONMENT "VANTRELD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    if(T_LABELS MATCHES ";")
      # gtest_discover_tests splits a list value of PROPERTIES on its way to the tests,
      # so several labels are set by a script that CTest runs after the discovered
      # tests are defined (their names are in ${name}_TESTS).
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
      file(WRITE "${script}" "foreach(t IN LISTS ${name}_TESTS)\n"
                             "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
                             "endforeach()\n")
    else()
      list(APPEND props LABELS "${T_LABELS}")
    endif()
  endif()
  # The tests that `make test-tsan` runs: their executables make up the target tsan_tests.
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VANTRELD_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  if(T_LABELS MATCHES ";")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# One precompiled header, built once and reused by every target. It is named through
# the include path rather than by its absolute path, so that the generated wrapper is
# the same in every checkout and ccache can reuse the header's compile from another one.
function(vantreld_use_pch target)
  if(NOT TARGET vantreld_pch)
    add_library(vantreld_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_include_directories(vantreld_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
    target_precompile_headers(vantreld_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<pch.h>>")
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_precompile_headers(${target} REUSE_FROM vantreld_pch)
endfunction()
