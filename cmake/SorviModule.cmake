# sorvi_module(<target> [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# One module = one folder = one library. Sources are the folder's *.cc files (not
# recursive); tests are <folder>/tests/*_test.cc. A test file's suffix picks its CTest
# label and its executable:
#   foo_test.cc          -> label unit
#   foo_interop_test.cc  -> label interop
#   foo_e2e_test.cc      -> label e2e
#   foo_ui_test.cc       -> label ui
# Headers are included from the repository root: #include "platform/rt/future.h".

set(SORVI_WARNINGS -Wall -Wextra -Werror)

function(sorvi_module target)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_compile_options(${target} PRIVATE ${SORVI_WARNINGS}
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(SORVI_BUILD_TESTS)
    sorvi_tests(${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${target} ${M_TEST_DEPS})
  endif()
endfunction()

# sorvi_tests(<prefix> <dir> DEPS targets...): one test executable per label found in <dir>.
function(sorvi_tests prefix dir)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*_test.cc)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/*.cc)
  list(REMOVE_ITEM support ${all} "")
  foreach(label unit interop e2e ui)
    set(files "")
    foreach(f ${all})
      get_filename_component(n ${f} NAME)
      if(n MATCHES "_(interop|e2e|ui)_test\\.cc$")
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
      target_compile_options(${exe} PRIVATE ${SORVI_WARNINGS}
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
      target_link_libraries(${exe} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE
        SORVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SORVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${exe}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        PROPERTIES LABELS ${label}
        DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
