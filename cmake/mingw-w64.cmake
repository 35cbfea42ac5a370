# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, for std::thread). Programs link libgcc, libstdc++ and winpthread
# statically, so an .exe needs no DLL beside it.
#
# KORVITANE_WINDOWS_PREFIX: the prefix that scripts/windows-deps.sh fills
# with the libraries built for Windows; only it is searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVITANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVITANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVITANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVITANE_MINGW}-windres)
set(CMAKE_AR ${KORVITANE_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORVITANE_MINGW}-ranlib CACHE FILEPATH "")

# Try-compiles see the same prefix as the project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVITANE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVITANE_MINGW})
if(KORVITANE_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KORVITANE_WINDOWS_PREFIX})
  # Only the Windows prefix's .pc files, never the Linux ones.
  set(ENV{PKG_CONFIG_LIBDIR} ${KORVITANE_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Asio's and the tests' templates overflow COFF's default section count.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine; the caller gives the Wine prefix.
find_program(KORVITANE_WINE wine)
if(KORVITANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVITANE_WINE})
endif()
