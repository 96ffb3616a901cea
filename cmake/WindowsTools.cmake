# wardel.exe and dnsrestore.exe: Windows programs cross-built with MinGW-w64. Each word size is a
# project of its own (cmake/windows_tools) built through a toolchain file, so that none of the host's
# compilers, flags or sanitizers reach them.
#   - 32-bit (i686): the shipped programs, in build/bin whatever the preset; with the tests, also the
#     32-bit helpers of their Wine suite, in the host build's tests/windows.
#   - 64-bit (x86_64), test builds only: the same programs and helpers together in the host build's
#     tests/windows/x64, for machines that cannot execute 32-bit programs (wine_suite.sh picks).
include(ExternalProject)

set(OMBRIX_WINDOWS_BIN_DIR "${CMAKE_SOURCE_DIR}/build/bin")
set(OMBRIX_WINDOWS_HELPER_DIR "${CMAKE_BINARY_DIR}/tests/windows")
set(OMBRIX_WINDOWS_X64_DIR "${CMAKE_BINARY_DIR}/tests/windows/x64")

# windows_tools_project(<target> <toolchain file> <program dir> <helper dir> <build helpers>)
function(windows_tools_project target toolchain bin_dir helper_dir helpers)
  ExternalProject_Add(${target}
    SOURCE_DIR "${CMAKE_SOURCE_DIR}/cmake/windows_tools"
    BINARY_DIR "${CMAKE_BINARY_DIR}/${target}"
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${toolchain}
      -DCMAKE_BUILD_TYPE=Release
      -DOMBRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DOMBRIX_WINDOWS_BIN_DIR=${bin_dir}
      -DOMBRIX_WINDOWS_HELPER_DIR=${helper_dir}
      -DOMBRIX_WINDOWS_TEST_HELPERS=${helpers}
      -DOMBRIX_WERROR=${OMBRIX_WERROR}
    INSTALL_COMMAND ""
    # The sources live outside the external project's own tree: let its build decide what is stale.
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${bin_dir}/wardel.exe" "${bin_dir}/dnsrestore.exe"
    USES_TERMINAL_BUILD OFF)
endfunction()

windows_tools_project(windows_tools mingw-i686.cmake "${OMBRIX_WINDOWS_BIN_DIR}" "${OMBRIX_WINDOWS_HELPER_DIR}"
  ${OMBRIX_TESTS})
if(OMBRIX_TESTS)
  windows_tools_project(windows_tools_x64 mingw-x86_64.cmake "${OMBRIX_WINDOWS_X64_DIR}"
    "${OMBRIX_WINDOWS_X64_DIR}" ON)
endif()
