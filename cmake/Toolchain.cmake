# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # clang stamps its precompiled header with the build time unless told not to, which
  # would make every compile that uses it a cache miss.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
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

if(VANTRELD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTRELD_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Every library gets the coverage hooks and the sanitizers; only the fuzz executables
  # link libFuzzer itself (see tests/fuzz), so no library carries a main().
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTRELD_SANITIZE)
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
