# The static release binaries: zig's clang and libc++ against musl, linked
# statically, for x86_64 and aarch64 Linux (scripts/release.sh installs zig
# and writes the wrappers named here into PLIM_MUSL_TOOLS, and sets
# PLIM_MUSL_ARCH to aarch64 or x86_64). musl has every Linux call that plim
# uses, so the build has the Linux calls, as the dynamic one does.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PLIM_MUSL_ARCH})
set(CMAKE_CXX_COMPILER ${PLIM_MUSL_TOOLS}/${PLIM_MUSL_ARCH}-linux-musl-c++)
set(CMAKE_AR ${PLIM_MUSL_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PLIM_MUSL_TOOLS}/ranlib CACHE FILEPATH "")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLIM_MUSL_TOOLS PLIM_MUSL_ARCH)
set(CMAKE_SIZEOF_VOID_P 8)
# Position-independent, as the distributions' binaries are, so that the
# kernel places the program at a random address (static-pie).
# The same bytes from any build folder: no build folder's path in the binary
# (assertions and debug information name their files), no build id, which
# lld leaves out unless asked.
# zig builds the C library and libc++ once for each optimisation mode: CMake's
# checks of the compiler are optimised too, so that they and the build share
# one (the build type's -O3 comes later and counts for plim's own code).
get_filename_component(plim_source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CXX_FLAGS_INIT "-O2 -fPIE -ffile-prefix-map=${plim_source}=.")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pie -s")
