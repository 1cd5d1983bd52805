# Toolchain: tally.exe for 64-bit Windows, built by the mingw-w64 cross compiler and run under
# Wine. Where the cross compiler is missing, the build stays a host build that only reports why
# the Windows program is skipped (TALLY_WINDOWS_SKIPPED holds the reason).

find_program(TALLY_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TALLY_MINGW_CC x86_64-w64-mingw32-gcc-posix)
if(NOT TALLY_MINGW_CXX OR NOT TALLY_MINGW_CC)
  set(TALLY_WINDOWS_SKIPPED
    "the mingw-w64 cross compiler x86_64-w64-mingw32-g++-posix is not installed (on Debian: apt-get install g++-mingw-w64-x86-64-posix)")
  return()
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${TALLY_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TALLY_MINGW_CXX})
find_program(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file that runs on any 64-bit Windows: no runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run the program under Wine. wine64 runs 64-bit programs; `wine` finds it itself.
find_program(TALLY_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(TALLY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLY_WINE})
endif()
