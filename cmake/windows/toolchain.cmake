# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads). The libraries come
# from the prefix that `./dev windows` fills, and from MinGW's own runtime; nothing of the build
# machine's /usr is found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUNE_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${KESTRUNE_WINDOWS_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_WINDOWS_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KESTRUNE_WINDOWS_PREFIX)
  if(DEFINED ENV{KESTRUNE_WINDOWS_PREFIX})
    set(KESTRUNE_WINDOWS_PREFIX $ENV{KESTRUNE_WINDOWS_PREFIX})
  else()
    set(KESTRUNE_WINDOWS_PREFIX $ENV{HOME}/.cache/kestrune-windows/prefix)
  endif()
endif()
set(KESTRUNE_WINDOWS_PREFIX ${KESTRUNE_WINDOWS_PREFIX} CACHE PATH "The cross-built libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${KESTRUNE_WINDOWS_PREFIX} /usr/${KESTRUNE_WINDOWS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's files, and names the private libraries of static ones.
set(ENV{PKG_CONFIG_LIBDIR} ${KESTRUNE_WINDOWS_PREFIX}/lib/pkgconfig:${KESTRUNE_WINDOWS_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# The JavaScript engine's sources, which the app compiles itself.
set(KESTRUNE_DUKTAPE_SOURCE ${KESTRUNE_WINDOWS_PREFIX}/share/duktape CACHE PATH "")
