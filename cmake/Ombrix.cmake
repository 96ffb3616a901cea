# Project-wide compile settings and helpers that keep each folder's CMakeLists short. Paths start
# from the repository root, wherever the including project lives (the Windows server build is a
# project of its own under cmake/windows_server).
get_filename_component(OMBRIX_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(ombrix_options INTERFACE)
target_compile_options(ombrix_options INTERFACE
  -Wall -Wextra
  # g++ 12 reports false positives on coroutine frames
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  $<$<BOOL:${OMBRIX_WERROR}>:-Werror>)
target_include_directories(ombrix_options INTERFACE ${OMBRIX_ROOT}/src)
if(OMBRIX_SANITIZE)
  target_compile_options(ombrix_options INTERFACE -fsanitize=${OMBRIX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(ombrix_options INTERFACE -fsanitize=${OMBRIX_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND OMBRIX_SANITIZE MATCHES "undefined")
    # clang 14 cannot emit the function-type check for coroutine frames.
    target_compile_options(ombrix_options INTERFACE -fno-sanitize=function)
  endif()
  if(OMBRIX_SANITIZE MATCHES "thread")
    # ThreadSanitizer does not model Asio's fences; its handlers are already ordered by the
    # scheduler's mutex, so the fence-free variant is equivalent and analysable.
    target_compile_definitions(ombrix_options INTERFACE ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

# ombrix_library(<name> DIR <dir relative to src> [DEPS <targets...>])
# One static library per source folder; sources are the folder's own .cpp files.
function(ombrix_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${OMBRIX_ROOT}/src/${ARG_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ombrix_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ombrix_options ${ARG_DEPS})
  endif()
endfunction()

# ombrix_test(<name> DIR <dir relative to tests> DEPS <targets...> [LABELS <labels...>])
# One test program per test folder, every *_test.cpp in it; each GoogleTest case is its own ctest test.
# The label "concurrency" puts the program into the ThreadSanitizer run as well.
function(ombrix_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${OMBRIX_ROOT}/tests/${ARG_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${OMBRIX_ROOT}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    OMBRIX_SOURCE_DIR="${OMBRIX_ROOT}" OMBRIX_BIN_DIR="${OMBRIX_BIN_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # Labels go on in a script of our own: gtest_discover_tests flattens list-valued properties.
  set(labels ${ARG_DIR} ${ARG_LABELS})
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY OMBRIX_CONCURRENCY_TESTS ${name})
  endif()
endfunction()
