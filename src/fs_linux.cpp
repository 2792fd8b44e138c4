// The faster ways of fs.h through Linux's own calls. Each call that the
// kernel or a seccomp filter refuses (ENOSYS, EPERM), or that cannot serve
// the files at hand, is reported as ENOSYS, and the caller takes the
// portable way: an old kernel or a container loses speed, never results.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fs.h"

namespace plim::fs {

namespace {

// How much one copy_file_range call is asked to move.
constexpr std::size_t kCopyRangeSize = std::size_t{1} << 30;

// Whether copy_file_range failed because it cannot serve these two files at
// all, rather than because the copy itself failed.
bool kernel_copy_refused(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
         error == EPERM || error == EBADF || error == ETXTBSY;
}

// Whether a call failed because the kernel, the file system or a filter does
// not offer it, rather than because of the files.
bool call_refused(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace

bool reaches_without_links(const std::string& path) {
  if (!usable_path(path))
    return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return false;
  Fd opened(static_cast<int>(fd), 0);
  return true;
}

int copy_in_kernel(int in, int out) {
  bool copied_any = false;
  for (;;) {
    ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, kCopyRangeSize, 0);
    if (count > 0) {
      copied_any = true;
      continue;
    }
    // Some file systems (procfs) report 0 for files they cannot copy this
    // way; only reading shows where such a file ends.
    if (count == 0)
      return copied_any ? 0 : ENOSYS;
    if (errno == EINTR)
      continue;
    if (!copied_any && kernel_copy_refused(errno))
      return ENOSYS;
    return errno;
  }
}

int claim_room(int fd, off_t size) {
  if (::fallocate(fd, 0, 0, size) == 0)
    return 0;
  // Not EINVAL: that is the answer to a length of 0, which the caller never
  // asks for.
  return errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP ? ENOSYS : errno;
}

Fd open_unnamed(const std::string& directory, mode_t mode) {
  // Without /proc an unnamed file cannot be linked by an ordinary user.
  if (::access("/proc/self/fd", X_OK) != 0)
    return Fd(-1, ENOSYS);
  Fd file = open_file(directory, O_TMPFILE | O_WRONLY, mode);
  // A kernel or file system without unnamed files takes O_TMPFILE for the
  // O_DIRECTORY it includes (EISDIR) or refuses it.
  if (!file.valid() && (call_refused(file.error()) || file.error() == EISDIR))
    return Fd(-1, ENOSYS);
  return file;
}

int link_unnamed(int fd, const std::string& path) {
  if (!usable_path(path))
    return EINVAL;
  // linkat with AT_EMPTY_PATH needs a capability; the descriptor's name under
  // /proc needs none.
  char descriptor[32];
  std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, descriptor, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return errno;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  if (!usable_path(from) || !usable_path(to))
    return EINVAL;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  return call_refused(errno) ? ENOSYS : errno;
}

}  // namespace plim::fs
