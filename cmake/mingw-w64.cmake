# Cross-building for 64-bit Windows with Debian's MinGW-w64.
# The -posix compilers, always: the win32-thread ones have no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GLIX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GLIX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GLIX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${GLIX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GLIX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run on Windows need no DLLs of the compiler beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# Tests (and gtest's test listing) run under Wine; WINEPREFIX comes from the
# caller. An emulator given on the command line (even none) wins.
find_program(GLIX_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(GLIX_WINE AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${GLIX_WINE})
endif()
