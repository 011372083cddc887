# Toolchain for the 32-bit Windows build with Debian's MinGW-w64 cross compiler
# (the POSIX-threads variant, which C++ threads and mutexes need). Tests run
# under Wine. scripts/build-windows uses it for the dependencies and the library.
# LORVI_WINDOWS_PREFIX: where the cross-built dependencies are installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${LORVI_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run ${LORVI_WINDOWS_PREFIX})
if(LORVI_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${LORVI_WINDOWS_PREFIX}/lib/pkgconfig:/usr/i686-w64-mingw32/lib/pkgconfig)
endif()
