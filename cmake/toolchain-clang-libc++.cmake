# clang with LLVM's C++ library, libc++: the toolchain of macOS and FreeBSD,
# tried on Linux. GoogleTest is built from Debian's sources (package
# googletest) against the same library: see PLIM_GTEST_SOURCE.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
set(PLIM_GTEST_SOURCE /usr/src/googletest CACHE PATH "")
