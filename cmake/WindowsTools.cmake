# wardel.exe and dnsrestore.exe: 32-bit Windows programs cross-built with MinGW-w64.
# They are a project of their own (cmake/windows_tools) built through the toolchain file, so that none
# of the host's compilers, flags or sanitizers reach them. The programs land in build/bin whatever the
# preset; the helpers of their Wine tests land in the host build's tests/windows.
include(ExternalProject)

set(OMBRIX_WINDOWS_BIN_DIR "${CMAKE_SOURCE_DIR}/build/bin")
set(OMBRIX_WINDOWS_HELPER_DIR "${CMAKE_BINARY_DIR}/tests/windows")

ExternalProject_Add(windows_tools
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/cmake/windows_tools"
  BINARY_DIR "${CMAKE_BINARY_DIR}/windows_tools"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DOMBRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOMBRIX_WINDOWS_BIN_DIR=${OMBRIX_WINDOWS_BIN_DIR}
    -DOMBRIX_WINDOWS_HELPER_DIR=${OMBRIX_WINDOWS_HELPER_DIR}
    -DOMBRIX_WINDOWS_TEST_HELPERS=${OMBRIX_TESTS}
    -DOMBRIX_WERROR=${OMBRIX_WERROR}
  INSTALL_COMMAND ""
  # The sources live outside the external project's own tree: let its build decide what is stale.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${OMBRIX_WINDOWS_BIN_DIR}/wardel.exe" "${OMBRIX_WINDOWS_BIN_DIR}/dnsrestore.exe"
  USES_TERMINAL_BUILD OFF)
