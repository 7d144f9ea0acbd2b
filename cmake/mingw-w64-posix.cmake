# Cross-builds for 64-bit Windows with the posix-threads MinGW-w64 compilers: the win32-threads
# ones have no std::mutex or std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")

# ZOLT_W64_PREFIX: the folder scripts/build-windows fills with the cross-built libraries.
set(ZOLT_W64_PREFIX "$ENV{ZOLT_W64_PREFIX}" CACHE PATH "cross-built Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOLT_W64_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZOLT_W64_PREFIX})
set(CMAKE_PREFIX_PATH ${ZOLT_W64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(ZOLT_W64_PREFIX)
  # pkg-config must see the prefix's .pc files and never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${ZOLT_W64_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# ctest runs the Windows test executables under Wine (scripts/build-windows sets up the prefix
# and the display).
find_program(ZOLT_WINE wine)
if(ZOLT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOLT_WINE})
endif()
