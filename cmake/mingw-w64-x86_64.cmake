# Cross build for 64-bit Windows with Debian's mingw-w64 (the "posix"
# threading variant, package g++-mingw-w64-x86-64-posix):
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
#
# Both programs come out as .exe files linked statically, the C and C++
# runtimes included, so they need nothing but the system's own DLLs. Tests
# and the tool's self-checks run the built programs through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVEX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program, the test programs too, carries its own runtime: a test run
# under Wine needs no DLL search path, and a shipped updater is one file.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests start the Windows programs through Wine,
# quiet, and in a Wine prefix of the build's own (build-dir/wineprefix)
# unless WINEPREFIX names one at configure time.
find_program(ORVEX_WINE NAMES wine wine64)
if(ORVEX_WINE)
  if(DEFINED ENV{WINEPREFIX})
    set(ORVEX_WINEPREFIX $ENV{WINEPREFIX})
  else()
    set(ORVEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all WINEPREFIX=${ORVEX_WINEPREFIX} ${ORVEX_WINE})
endif()
