# Which file system calls plim is built with. The Linux calls (openat2,
# copy_file_range, renameat2, O_TMPFILE, fallocate) are faster ways beside
# portable ones; the portable configuration leaves them out and uses only
# POSIX.1-2008 (and mkostemp). It is the default wherever one of them is
# missing, and can be asked for anywhere with -DPLIM_PORTABLE=ON. The calls
# that glibc 2.17 does not wrap go through syscall() with the numbers of the
# kernel's headers (__NR_), which know openat2 where the SYS_ names of an
# older glibc (2.31) do not.
include(CheckCXXSourceCompiles)

check_cxx_source_compiles([=[
#include <asm/unistd.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif
#include <unistd.h>
int main() {
  open_how how{};
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(__NR_openat2, AT_FDCWD, ".", &how, sizeof how);
  long copied = syscall(__NR_copy_file_range, 0, nullptr, 1, nullptr, 1, 0U);
  long renamed = syscall(__NR_renameat2, AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE);
  int claimed = fallocate(1, 0, 0, 1);
  return static_cast<int>(fd + copied + renamed) + claimed + O_TMPFILE;
}
]=] PLIM_HAVE_LINUX_CALLS)

if(PLIM_HAVE_LINUX_CALLS)
  option(PLIM_PORTABLE "Build with POSIX calls alone, without the faster Linux ones" OFF)
else()
  option(PLIM_PORTABLE "Build with POSIX calls alone, without the faster Linux ones" ON)
endif()

if(PLIM_PORTABLE)
  set(PLIM_PLATFORM_SOURCE src/fs_portable.cpp)
elseif(PLIM_HAVE_LINUX_CALLS)
  set(PLIM_PLATFORM_SOURCE src/fs_linux.cpp)
else()
  message(FATAL_ERROR "PLIM_PORTABLE=OFF asks for the Linux calls, which this system lacks; "
                      "leave it on")
endif()

# The command that runs a cross-built binary (qemu-user), its words joined by
# spaces, for the tests; empty for a native build.
string(JOIN " " PLIM_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
