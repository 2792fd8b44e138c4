# Cross-building for arm64 with Debian's g++-aarch64-linux-gnu; the tests run
# under qemu-user (qemu-aarch64), with the arm64 C library of the cross
# toolchain. GoogleTest is built from Debian's sources (package googletest)
# with the same compiler: see PLIM_GTEST_SOURCE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (nlohmann_json) serve every architecture.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# qemu-user's -L looks every absolute path up in that folder first, "/"
# itself included, so that a program that walks a path from "/" would walk
# the C library's folder. A build with tests instead names the toolchain's
# loader and C library by their own paths here, and qemu runs it without -L;
# a release build keeps the usual loader, for arm64 systems.
if(PLIM_TESTS)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 -Wl,-rpath,/usr/aarch64-linux-gnu/lib")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
endif()
set(PLIM_GTEST_SOURCE /usr/src/googletest CACHE PATH "")
