# Cross build for 32-bit Windows with Debian's mingw-w64 (i686).
#
# Everything is linked statically, so the programs need no DLL beyond those
# that Windows itself ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZEVRIN_MINGW_PREFIX i686-w64-mingw32)

# The win32 thread model's compiler: its runtime calls nothing that Windows XP
# lacks, where the POSIX model's winpthreads imports GetTickCount64 (Vista).
# Nothing here uses std::thread; GoogleTest has threads of its own on Windows.
find_program(ZEVRIN_MINGW_CXX NAMES ${ZEVRIN_MINGW_PREFIX}-g++-win32 REQUIRED)
find_program(ZEVRIN_MINGW_CC NAMES ${ZEVRIN_MINGW_PREFIX}-gcc-win32 REQUIRED)
set(CMAKE_CXX_COMPILER ${ZEVRIN_MINGW_CXX})
set(CMAKE_C_COMPILER ${ZEVRIN_MINGW_CC})
find_program(CMAKE_RC_COMPILER NAMES ${ZEVRIN_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEVRIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Run the cross-compiled test program through Wine when CTest asks for it.
find_program(ZEVRIN_WINE NAMES wine)
if(ZEVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEVRIN_WINE})
endif()
