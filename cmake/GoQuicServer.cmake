# The independent QUIC test server (tests/support/goquic), built offline from Debian's Go packages in
# GOPATH mode into the build tree; tests and benchmarks start it. CGO is off so that no C flags of
# this build (sanitizers) reach it.
find_program(GO_EXECUTABLE go REQUIRED)
set(GOQUIC_PROGRAM ${CMAKE_BINARY_DIR}/tests/goquic-server)
add_custom_command(OUTPUT ${GOQUIC_PROGRAM}
  COMMAND ${CMAKE_COMMAND} -E env GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off GOTOOLCHAIN=local
    GOFLAGS= CGO_ENABLED=0 GOCACHE=${CMAKE_BINARY_DIR}/go-cache
    ${GO_EXECUTABLE} build -o ${GOQUIC_PROGRAM} .
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/support/goquic
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/goquic/main.go
  COMMENT "Building the Go QUIC test server")
add_custom_target(goquic_server DEPENDS ${GOQUIC_PROGRAM})
