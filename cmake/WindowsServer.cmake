# ombrix-dns.exe: the server cross-built for 64-bit Windows with MinGW-w64, statically linked against
# Windows builds of its libraries (scripts/build-win64-deps.sh). A project of its own
# (cmake/windows_server), so that none of the host's compilers, flags or sanitizers reach it; it runs
# at every build and decides itself what is stale. The program lands in build/bin whatever the
# preset; the helpers of its Wine tests land in the host build's tests/windows/server.
include(ExternalProject)

set(OMBRIX_WINDOWS_SERVER_BIN_DIR "${CMAKE_SOURCE_DIR}/build/bin")
set(OMBRIX_WINDOWS_SERVER_HELPER_DIR "${CMAKE_BINARY_DIR}/tests/windows/server")

ExternalProject_Add(windows_server
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/cmake/windows_server"
  BINARY_DIR "${CMAKE_BINARY_DIR}/windows_server"
  CONFIGURE_COMMAND ""
  BUILD_COMMAND ${CMAKE_COMMAND}
    -DOMBRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DBINARY_DIR=${CMAKE_BINARY_DIR}/windows_server
    -DOMBRIX_VERSION=${PROJECT_VERSION}
    -DOMBRIX_WINDOWS_BIN_DIR=${OMBRIX_WINDOWS_SERVER_BIN_DIR}
    -DOMBRIX_WINDOWS_HELPER_DIR=${OMBRIX_WINDOWS_SERVER_HELPER_DIR}
    -DOMBRIX_WINDOWS_TEST_HELPERS=${OMBRIX_TESTS}
    -DOMBRIX_WERROR=${OMBRIX_WERROR}
    -P ${CMAKE_SOURCE_DIR}/cmake/windows_server/build.cmake
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${OMBRIX_WINDOWS_SERVER_BIN_DIR}/ombrix-dns.exe"
  USES_TERMINAL_BUILD OFF)

if(OMBRIX_TESTS)
  # The real program under 64-bit Wine, which every machine here can run, in a throwaway prefix; the
  # Linux build is its reference for the texts that both print, the Go QUIC server one of its upstreams.
  add_test(NAME windows_server_wine
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/server_wine_suite.sh
      ${OMBRIX_WINDOWS_SERVER_BIN_DIR}/ombrix-dns.exe ${OMBRIX_WINDOWS_SERVER_HELPER_DIR} $<TARGET_FILE:ombrix-dns>
      ${GOQUIC_PROGRAM})
  set_tests_properties(windows_server_wine PROPERTIES LABELS windows TIMEOUT 900)
endif()

if(OMBRIX_TESTS AND OMBRIX_WINDOWS_TOOLS)
  # The program as a service under Wine's service manager, and the switch of the adapters' DNS with
  # wardel (from the tools' builds) beside it, in a network namespace of its own.
  add_test(NAME windows_service_wine
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/service_wine_suite.sh
      ${OMBRIX_WINDOWS_SERVER_BIN_DIR}/ombrix-dns.exe ${OMBRIX_WINDOWS_SERVER_HELPER_DIR}
      ${CMAKE_SOURCE_DIR}/build/bin ${CMAKE_BINARY_DIR}/tests/windows/x64)
  set_tests_properties(windows_service_wine PROPERTIES LABELS windows TIMEOUT 900)
endif()
