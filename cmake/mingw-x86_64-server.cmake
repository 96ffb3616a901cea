# Toolchain for the 64-bit Windows build of the server: MinGW-w64 (x86_64, posix thread model, whose
# g++ 12 has C++20 coroutines) with the static libraries that scripts/build-win64-deps.sh builds.
# Give it the prefix that the script prints: -DOMBRIX_WIN64_PREFIX=<dir>, or the same variable in
# the environment. Everything is linked statically, so a program imports only Windows's own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT OMBRIX_WIN64_PREFIX AND DEFINED ENV{OMBRIX_WIN64_PREFIX})
  set(OMBRIX_WIN64_PREFIX "$ENV{OMBRIX_WIN64_PREFIX}")
endif()
if(NOT EXISTS "${OMBRIX_WIN64_PREFIX}/win64-deps.cmake")
  message(FATAL_ERROR "OMBRIX_WIN64_PREFIX must name the prefix that scripts/build-win64-deps.sh printed"
                      " (got '${OMBRIX_WIN64_PREFIX}')")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OMBRIX_WIN64_PREFIX)

set(_mingw x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_mingw}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_mingw}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The posix thread model links winpthread: -static keeps it, libgcc and libstdc++ inside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# A new prefix (the libraries' versions or their build changed) must not meet the paths that the
# previous one left in this build tree's cache: forget every result that points into it, and the
# pkg-config checks, so that they are all made again.
get_property(_ombrix_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _ombrix_in_try_compile AND DEFINED CACHE{OMBRIX_WIN64_PREFIX_USED}
   AND NOT OMBRIX_WIN64_PREFIX_USED STREQUAL OMBRIX_WIN64_PREFIX)
  get_cmake_property(_ombrix_cached CACHE_VARIABLES)
  foreach(_var IN LISTS _ombrix_cached)
    string(FIND "${${_var}}" "${OMBRIX_WIN64_PREFIX_USED}" _at)
    if(_at GREATER_EQUAL 0 OR _var MATCHES "^__pkg_config_checked_")
      unset(${_var} CACHE)
    endif()
  endforeach()
endif()
if(NOT _ombrix_in_try_compile)
  set(OMBRIX_WIN64_PREFIX_USED "${OMBRIX_WIN64_PREFIX}" CACHE INTERNAL "The prefix this build tree was configured with")
endif()

include("${OMBRIX_WIN64_PREFIX}/win64-deps.cmake")
