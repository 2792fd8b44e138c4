# Cross-building for macOS with zig's clang, libc++ and macOS headers, built
# and linked, never run: scripts/check-macos.sh installs zig and writes the
# wrappers named here into PLIM_MACOS_TOOLS, and sets PLIM_MACOS_ARCH to
# aarch64 or x86_64. The portable configuration is what builds: the Linux
# calls are missing there.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${PLIM_MACOS_ARCH})
set(CMAKE_CXX_COMPILER ${PLIM_MACOS_TOOLS}/${PLIM_MACOS_ARCH}-macos-c++)
# GoogleTest, built from its sources for the tests, is a C and C++ project;
# nothing built here is installed, so no install names need rewriting.
set(CMAKE_C_COMPILER ${PLIM_MACOS_TOOLS}/${PLIM_MACOS_ARCH}-macos-cc)
set(CMAKE_INSTALL_NAME_TOOL true CACHE FILEPATH "")
set(CMAKE_AR ${PLIM_MACOS_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PLIM_MACOS_TOOLS}/ranlib CACHE FILEPATH "")
# The checks that CMake compiles read the toolchain file again, in a
# project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLIM_MACOS_TOOLS PLIM_MACOS_ARCH)
# CMake learns the size of a pointer from its check of the compiler's ABI,
# which passes the linker -v, and zig's linker refuses it: both targets are
# 64-bit.
set(CMAKE_SIZEOF_VOID_P 8)
