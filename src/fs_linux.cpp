// The faster ways of fs.h through Linux's own calls. Each call that the
// kernel or a seccomp filter refuses (ENOSYS, EPERM), or that cannot serve
// the files at hand, is reported as ENOSYS, and the caller takes the
// portable way: an old kernel or a container loses speed, never results.
//
// The binary runs on every glibc from 2.17 on, and builds with the headers
// of glibc 2.31 (Debian 11): the calls that glibc wraps only from 2.27 on
// (copy_file_range) and 2.28 on (renameat2), and openat2, which it does not
// wrap and whose SYS_ name older headers lack, are made through syscall()
// with the numbers of the kernel's headers.
#include <asm/unistd.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
// glibc's stdio.h defines it; musl's does not, and the kernel's header does.
#ifndef RENAME_NOREPLACE
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "fs.h"

namespace plim::fs {

namespace {

// How much one copy_file_range call is asked to move.
constexpr off_t kCopyRangeSize = off_t{1} << 30;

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

// Fills `text` through `call(buffer, size)` (listxattr or getxattr), which
// gives the size needed when asked with none: asked again while what it
// reads grows in between. 0 or the error number.
template <typename Call>
int read_sized(std::string& text, Call&& call) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0)
      return errno;
    // A buffer of no size would ask for the size again.
    if (size == 0) {
      text.clear();
      return 0;
    }
    text.resize(static_cast<std::size_t>(size));
    size = call(text.data(), text.size());
    if (size >= 0) {
      text.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE)
      return errno;
  }
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The extended attributes of the file open at `fd`, name and value, in the
// order of their names: none on a file system that keeps none, nothing
// where they cannot be read.
std::optional<Attributes> extended_attributes(int fd) {
  std::string names;
  int error = read_sized(
      names, [fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); });
  if (error != 0)
    return error == ENOTSUP ? std::optional<Attributes>(Attributes{}) : std::nullopt;
  Attributes attributes;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    if (end == std::string::npos)
      end = names.size();
    std::string name = names.substr(at, end - at);
    at = end + 1;
    std::string value;
    if (read_sized(value, [&](char* buffer, std::size_t size) {
          return ::fgetxattr(fd, name.c_str(), buffer, size);
        }) != 0)
      return std::nullopt;
    attributes.emplace_back(std::move(name), std::move(value));
  }
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

}  // namespace

struct timespec change_time(const struct stat& state) {
  return state.st_ctim;
}

int flush_to_disk(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

int folder_open_flags() {
  return O_PATH | O_DIRECTORY;
}

LockCommands lock_commands() {
  return {F_OFD_SETLK, F_OFD_GETLK};
}

bool reaches_without_links(const std::string& path) {
  if (!usable_path(path))
    return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(__NR_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return false;
  Fd opened(static_cast<int>(fd), 0);
  return true;
}

int copy_in_kernel(int in, int out, off_t length) {
  bool copied_any = false;
  while (length > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(length, kCopyRangeSize));
    long count = ::syscall(__NR_copy_file_range, in, nullptr, out, nullptr, wanted, 0U);
    if (count > 0) {
      copied_any = true;
      length -= count;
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
  return 0;
}

int next_data(int fd, off_t from, off_t& start, off_t& end) {
  start = ::lseek(fd, from, SEEK_DATA);
  if (start < 0)
    return errno == ENXIO ? ENXIO : call_refused(errno) ? ENOSYS : errno;
  end = ::lseek(fd, start, SEEK_HOLE);
  if (end < 0)
    return call_refused(errno) ? ENOSYS : errno;
  return 0;
}

int claim_room(int fd, off_t size) {
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0)
    return 0;
  // Not EINVAL: that is the answer to a length of 0, which the caller never
  // asks for.
  return errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP ? ENOSYS : errno;
}

Fd open_unnamed(const std::string& directory, mode_t mode, int folder) {
  // Without /proc an unnamed file cannot be linked by an ordinary user.
  if (::access("/proc/self/fd", X_OK) != 0)
    return Fd(-1, ENOSYS);
  Fd file = open_file(directory, O_TMPFILE | O_WRONLY, mode, folder);
  // A kernel or file system without unnamed files takes O_TMPFILE for the
  // O_DIRECTORY it includes (EISDIR) or refuses it.
  if (!file.valid() && (call_refused(file.error()) || file.error() == EISDIR))
    return Fd(-1, ENOSYS);
  return file;
}

int link_unnamed(int fd, const std::string& path, int folder) {
  if (!usable_path(path))
    return EINVAL;
  // linkat with AT_EMPTY_PATH needs a capability; the descriptor's name under
  // /proc needs none.
  char descriptor[32];
  std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, descriptor, folder, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return errno;
}

int rename_no_replace(const std::string& from, const std::string& to, int folder) {
  if (!usable_path(from) || !usable_path(to))
    return EINVAL;
  if (::syscall(__NR_renameat2, folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  return call_refused(errno) ? ENOSYS : errno;
}

bool overwriting_takes_room(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && info.f_type == BTRFS_SUPER_MAGIC;
}

int acl_writers(int fd, AclWriters& writers) {
  writers = AclWriters{};
  static constexpr char kName[] = "system.posix_acl_access";
  std::string value;
  int error = read_sized(
      value, [fd](char* buffer, std::size_t size) { return ::fgetxattr(fd, kName, buffer, size); });
  // A descriptor of O_PATH reads no attribute itself; its name in /proc,
  // which leads to the file it holds, does.
  if (error == EBADF) {
    char descriptor[32];
    std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", fd);
    error = read_sized(value, [&descriptor](char* buffer, std::size_t size) {
      return ::getxattr(descriptor, kName, buffer, size);
    });
  }
  if (error == ENOTSUP || (error == 0 && value.empty()))
    return ENODATA;
  if (error != 0)
    return error;
  // The kernel's layout: a 4-byte version (2), then entries of a 2-byte
  // tag, 2-byte permissions and a 4-byte ID, little-endian.
  auto number = [&value](std::size_t at, std::size_t size) {
    std::uint32_t result = 0;
    for (std::size_t i = size; i > 0; --i)
      result = result << 8 | static_cast<unsigned char>(value[at + i - 1]);
    return result;
  };
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || number(0, 4) != 2)
    return EINVAL;
  constexpr std::uint32_t kUser = 0x02;
  constexpr std::uint32_t kOwningGroup = 0x04;
  constexpr std::uint32_t kGroup = 0x08;
  constexpr std::uint32_t kMask = 0x10;
  constexpr std::uint32_t kWrite = 0x02;
  std::uint32_t mask = kWrite;
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    if (number(at, 2) == kMask)
      mask = number(at + 2, 2);
  }
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    const std::uint32_t tag = number(at, 2);
    if ((number(at + 2, 2) & mask & kWrite) == 0)
      continue;
    if (tag == kUser)
      writers.users.push_back(static_cast<uid_t>(number(at + 4, 4)));
    else if (tag == kGroup)
      writers.groups.push_back(static_cast<gid_t>(number(at + 4, 4)));
    else if (tag == kOwningGroup)
      writers.owning_group = true;
  }
  return 0;
}

bool same_extended_attributes(int a, int b) {
  std::optional<Attributes> first = extended_attributes(a);
  if (!first)
    return false;
  std::optional<Attributes> second = extended_attributes(b);
  return second && *first == *second;
}

ReadLease::ReadLease(int fd) {
  // Ignored before the lease is taken: a writer may break it at once.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGIO, &ignore, &sigio_) != 0)
    return;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fd_ = fd;
    error_ = 0;
    return;
  }
  // Every refusal but EAGAIN says only that no lease may be taken here: a
  // file of another user (EACCES), no regular file or leases switched off
  // (EINVAL), a seccomp filter (EPERM, ENOSYS).
  error_ = errno == EAGAIN ? EAGAIN : ENOSYS;
  ::sigaction(SIGIO, &sigio_, nullptr);
}

ReadLease::~ReadLease() {
  if (fd_ < 0)
    return;
  // Once released, no break of it can send a signal.
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::sigaction(SIGIO, &sigio_, nullptr);
}

bool ReadLease::broken() const {
  // A lease being broken reads as the type it is broken to: none.
  return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_RDLCK;
}

}  // namespace plim::fs
