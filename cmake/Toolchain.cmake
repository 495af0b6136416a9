# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers are cacheable only with these sloppiness settings; the base
  # directory makes a fresh clone elsewhere hit what an earlier build stored.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Frame names in failure reports come from the dynamic symbol table.
add_link_options(-rdynamic)

if(VANTRELD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer. -O1 (after the build
# type's own level, so it wins) keeps stacks readable at a tolerable speed.
if(VANTRELD_TSAN)
  if(VANTRELD_SANITIZE)
    message(FATAL_ERROR "VANTRELD_TSAN and VANTRELD_SANITIZE exclude each other")
  endif()
  # Asio fences a handler it runs in place on its own thread; nothing crosses threads
  # there, so the warning that TSan does not model fences is noise.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Boost headers are heavy; keep their configuration identical in every target so that
# one precompiled header can be reused.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
