# vantreld_embed(<target> <namespace> <var> <base-dir> FILES ...)
#
# Generates a source that holds the given files as a sorted array of
# {relative path, content}, so that no file is needed at run time.
function(vantreld_embed target ns var base)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${var}_embedded.cpp)
  set(deps)
  foreach(f IN LISTS E_FILES)
    list(APPEND deps ${base}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} -DVAR=${var} -DBASE=${base} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
