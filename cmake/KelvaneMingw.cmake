# Cross-building the 64-bit Windows programs on Debian with mingw-w64. The
# POSIX-threads flavour of the compiler is the one whose C++ library has
# std::thread and std::mutex. The libraries the programs link (OpenSSL,
# libxcrypt) and GoogleTest are built for Windows by `scripts/setup.sh
# windows` into a folder of their own, named here by KELVANE_WINDOWS_DEPS
# (or the environment variable KELVANE_WINDOWS_DEPS_DIR when configuring).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kelvane_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kelvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kelvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kelvane_mingw}-windres)

if(NOT KELVANE_WINDOWS_DEPS AND DEFINED ENV{KELVANE_WINDOWS_DEPS_DIR})
  set(KELVANE_WINDOWS_DEPS "$ENV{KELVANE_WINDOWS_DEPS_DIR}")
endif()
set(KELVANE_WINDOWS_DEPS "${KELVANE_WINDOWS_DEPS}" CACHE PATH "The Windows libraries built by scripts/setup.sh windows")
# try_compile projects see the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVANE_WINDOWS_DEPS)

# Libraries and headers come from the mingw sysroot and the Windows
# libraries' folder only, never from the build machine's /usr; programs
# (the compiler's helpers, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${kelvane_mingw} ${KELVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
