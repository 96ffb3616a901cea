# Toolchain for the shipped 32-bit Windows programs: MinGW-w64 (i686).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_mingw i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
