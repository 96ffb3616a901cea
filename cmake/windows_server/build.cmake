# Builds ombrix-dns.exe: finds the Windows libraries (scripts/build-win64-deps.sh builds them the
# first time, ~10 minutes, then answers from its cache in a second), configures the MinGW-w64 project
# when it is new or the prefix changed, and builds it. Run by the host build at every build, through
# cmake/WindowsServer.cmake:
#   cmake -DOMBRIX_SOURCE_DIR=... -DBINARY_DIR=... -DOMBRIX_WINDOWS_BIN_DIR=... -DOMBRIX_WINDOWS_HELPER_DIR=...
#         -DOMBRIX_VERSION=... -DOMBRIX_WERROR=... -DOMBRIX_WINDOWS_TEST_HELPERS=... -P build.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND bash ${OMBRIX_SOURCE_DIR}/scripts/build-win64-deps.sh
  OUTPUT_VARIABLE deps_out
  RESULT_VARIABLE deps_rc)
if(NOT deps_rc EQUAL 0)
  message(FATAL_ERROR "scripts/build-win64-deps.sh failed (status ${deps_rc}); its logs are under ~/.cache/ombrix-dns/logs")
endif()
string(STRIP "${deps_out}" deps_out)
string(REGEX REPLACE ".*\n" "" prefix "${deps_out}")
if(NOT EXISTS "${prefix}/win64-deps.cmake")
  message(FATAL_ERROR "scripts/build-win64-deps.sh printed no prefix (got '${prefix}')")
endif()

set(settings
  -DOMBRIX_WIN64_PREFIX=${prefix}
  -DOMBRIX_VERSION=${OMBRIX_VERSION}
  -DOMBRIX_WINDOWS_BIN_DIR=${OMBRIX_WINDOWS_BIN_DIR}
  -DOMBRIX_WINDOWS_HELPER_DIR=${OMBRIX_WINDOWS_HELPER_DIR}
  -DOMBRIX_WINDOWS_TEST_HELPERS=${OMBRIX_WINDOWS_TEST_HELPERS}
  -DOMBRIX_WERROR=${OMBRIX_WERROR})
# Configure again only when a setting changed; otherwise the build re-runs CMake by itself when a
# CMakeLists.txt changes.
set(stamp "${BINARY_DIR}/ombrix-settings.txt")
string(JOIN "\n" wanted ${settings})
set(have "")
if(EXISTS "${stamp}" AND EXISTS "${BINARY_DIR}/build.ninja")
  file(READ "${stamp}" have)
endif()
if(NOT have STREQUAL wanted)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${OMBRIX_SOURCE_DIR}/cmake/windows_server -B ${BINARY_DIR} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${OMBRIX_SOURCE_DIR}/cmake/mingw-x86_64-server.cmake
            -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" ${settings}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the Windows server build failed")
  endif()
  file(WRITE "${stamp}" "${wanted}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building ombrix-dns.exe failed")
endif()
