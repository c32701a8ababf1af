# sorvi_module(<target> [SUBDIRS dirs...] [DEPS targets...] [PRIVATE_DEPS targets...]
#              [TEST_DEPS targets...])
#
# One module = one folder = one library. Sources are the folder's *.cc files and those of
# each SUBDIRS folder (each folder's own files, not recursive); tests are
# <folder>/tests/*_test.cc and <folder>/tests/<subdir>/*_test.cc for each SUBDIRS folder. A test file's suffix picks its CTest label and its executable:
#   foo_test.cc          -> label unit
#   foo_interop_test.cc  -> label interop
#   foo_e2e_test.cc      -> label e2e
#   foo_ui_test.cc       -> label ui
#   foo_faults_test.cc   -> label faults
# Headers are included from the repository root: #include "platform/rt/future.h".
#
# Every library and test compiles against one of two shared precompiled headers (standard
# library and fmt; the tests' adds gtest). A reused header only loads when the flags match
# the ones it was built with, so each host below carries exactly its users' flags.

# GCC 12 sees out-of-bounds copies inside std::string's operator+ once the standard headers
# come from a precompiled header (a known false positive of its middle end); they stay
# warnings so that a build does not fail on them.
set(SORVI_WARNINGS -Wall -Wextra -Werror -Wno-error=array-bounds)
# File names in error locations, assertions and debug information are repository-relative.
# The compiler cache hands the compiler source paths relative to the build folder, so that
# spelling of the source folder is mapped away too.
set(SORVI_PREFIX_MAP -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
file(RELATIVE_PATH sorvi_source_from_build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" sorvi_source_from_build "${sorvi_source_from_build}")
if(sorvi_source_from_build)
  list(APPEND SORVI_PREFIX_MAP -ffile-prefix-map=${sorvi_source_from_build}/=)
endif()
# Tests run at -O1: most of their code runs once, and -O1 compiles far faster than -O2
# while keeping the optimiser's warnings. Debug builds stay at -O0.
set(SORVI_TEST_OPT $<$<NOT:$<CONFIG:Debug>>:-O1>)
# Outside Debug builds the tests keep line tables only (file:line in failures, backtraces,
# sanitizer reports and breakpoints): the variable locations of full debug info cost about
# a third of a test's compile time. SORVI_TEST_FULL_DEBUG=ON restores them.
option(SORVI_TEST_FULL_DEBUG "Full debug info in the tests, for inspecting their variables" OFF)
if(NOT SORVI_TEST_FULL_DEBUG)
  list(APPEND SORVI_TEST_OPT $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
# The tests find the source and build folders through a generated header rather than the
# command line: a compiler flag holding a folder would make every test object differ from one
# clone to the next, and the compiler cache could share nothing between them (it hashes the
# header's content only for the few tests that include it).
if(SORVI_BUILD_TESTS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gen/sorvi_test_paths.h CONTENT
       "#pragma once\n#define SORVI_SOURCE_DIR \"@PROJECT_SOURCE_DIR@\"\n#define SORVI_BINARY_DIR \"@PROJECT_BINARY_DIR@\"\n")
endif()
option(SORVI_PCH "Precompile the standard library, fmt and gtest headers" ON)

find_package(fmt REQUIRED)

set(sorvi_pch_std
  <algorithm> <array> <atomic> <bit> <chrono> <cmath> <condition_variable> <cstddef>
  <cstdint> <cstdlib> <cstring> <deque> <expected> <functional> <limits> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <type_traits>
  <unordered_map> <unordered_set> <utility> <variant> <vector> <fmt/format.h>)

if(SORVI_PCH)
  add_library(sorvi_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/empty.cc)
  target_compile_options(sorvi_pch PRIVATE ${SORVI_WARNINGS} ${SORVI_PREFIX_MAP})
  target_link_libraries(sorvi_pch PUBLIC fmt::fmt Threads::Threads)
  target_precompile_headers(sorvi_pch PRIVATE ${sorvi_pch_std})
  if(SORVI_BUILD_TESTS)
    # An executable, so that the header is built position-independent the way executables are.
    add_executable(sorvi_pch_test ${CMAKE_CURRENT_LIST_DIR}/pch/empty_main.cc)
    target_compile_options(sorvi_pch_test PRIVATE ${SORVI_WARNINGS} ${SORVI_PREFIX_MAP} ${SORVI_TEST_OPT})
    target_link_libraries(sorvi_pch_test PRIVATE fmt::fmt Threads::Threads GTest::gtest GTest::gmock)
    target_precompile_headers(sorvi_pch_test PRIVATE ${sorvi_pch_std} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# sorvi_use_pch(<target> [TEST]): compile <target> against the shared precompiled header.
function(sorvi_use_pch target)
  if(NOT SORVI_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM sorvi_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM sorvi_pch)
  endif()
endfunction()

function(sorvi_module target)
  cmake_parse_arguments(M "" "" "SUBDIRS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d ${M_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  set(c_srcs ${srcs})
  list(FILTER c_srcs INCLUDE REGEX "\\.c$")
  if(c_srcs)
    set_source_files_properties(${c_srcs} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_compile_options(${target} PRIVATE ${SORVI_WARNINGS} ${SORVI_PREFIX_MAP})
    target_link_libraries(${target} PUBLIC ${M_DEPS} fmt::fmt Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
    sorvi_use_pch(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${target} INTERFACE ${M_DEPS} fmt::fmt Threads::Threads)
  endif()
  if(SORVI_BUILD_TESTS)
    sorvi_tests(${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests SUBDIRS ${M_SUBDIRS} DEPS ${target} ${M_TEST_DEPS})
  endif()
endfunction()

# sorvi_tests(<prefix> <dir> [SUBDIRS dirs...] DEPS targets...): one test executable per label
# found in <dir> and its SUBDIRS folders.
function(sorvi_tests prefix dir)
  cmake_parse_arguments(T "" "" "SUBDIRS;DEPS" ${ARGN})
  set(test_globs ${dir}/*_test.cc)
  set(support_globs ${dir}/*.cc)
  foreach(d ${T_SUBDIRS})
    list(APPEND test_globs ${dir}/${d}/*_test.cc)
    list(APPEND support_globs ${dir}/${d}/*.cc)
  endforeach()
  file(GLOB all CONFIGURE_DEPENDS ${test_globs})
  file(GLOB support CONFIGURE_DEPENDS ${support_globs})
  list(REMOVE_ITEM support ${all} "")
  foreach(label unit interop e2e ui faults)
    set(files "")
    foreach(f ${all})
      get_filename_component(n ${f} NAME)
      if(n MATCHES "_(interop|e2e|ui|faults)_test\\.cc$")
        set(l ${CMAKE_MATCH_1})
      else()
        set(l unit)
      endif()
      if(l STREQUAL label)
        list(APPEND files ${f})
      endif()
    endforeach()
    if(files)
      set(exe ${prefix}_${label}_tests)
      add_executable(${exe} ${files} ${support})
      target_compile_options(${exe} PRIVATE ${SORVI_WARNINGS} ${SORVI_PREFIX_MAP} ${SORVI_TEST_OPT})
      target_link_libraries(${exe} PRIVATE ${T_DEPS} fmt::fmt GTest::gtest GTest::gmock GTest::gtest_main)
      sorvi_use_pch(${exe} TEST)
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        PROPERTIES LABELS ${label}
        DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()

# sorvi_folder(<module> <folder> [DEPS targets...]): one sub-folder of a module as the library
# <module>.<folder> (a dot, so that it never reads as another module's `<module>_x`). DEPS are
# the lower folders of the same module and the lower modules it uses. Before the folder
# compiles, scripts/check_layers.sh checks that every "<module>/<x>/..." include of its .h
# and .cc files names the folder itself or a folder reachable through DEPS: a back-edge
# fails the build.
function(sorvi_folder module folder)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(target ${module}.${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_compile_options(${target} PRIVATE ${SORVI_WARNINGS} ${SORVI_PREFIX_MAP})
  target_link_libraries(${target} PUBLIC ${F_DEPS} fmt::fmt Threads::Threads)
  sorvi_use_pch(${target})
  # The folders it may include: itself and every folder its DEPS may include.
  set(allowed ${folder})
  foreach(d ${F_DEPS})
    if(TARGET ${d})
      get_target_property(a ${d} SORVI_FOLDERS)
      if(a)
        list(APPEND allowed ${a})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(TARGET ${target} PROPERTY SORVI_FOLDERS ${allowed})
  list(JOIN allowed "," allowed_csv)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh ${module} ${folder} ${allowed_csv} ${srcs} ${hdrs}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${srcs} ${hdrs} ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh
    COMMENT "Checking the includes of ${module}/${folder}"
    VERBATIM)
  add_custom_target(${target}.layers DEPENDS ${stamp})
  add_dependencies(${target} ${target}.layers)
endfunction()
