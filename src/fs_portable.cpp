// The faster ways of fs.h where the system offers none of them (and in the
// portable configuration): each is refused, and every caller takes its
// portable way. It is also the build for macOS and the BSDs, whose ways of
// naming a change time and of flushing to disk are here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs.h"

namespace plim::fs {

struct timespec change_time(const struct stat& state) {
#ifdef __APPLE__
  return state.st_ctimespec;
#else
  return state.st_ctim;
#endif
}

// A file system that cannot flush so far (it refuses F_FULLFSYNC, as some
// network file systems do) is flushed as far as fsync goes; a failure of
// the flush itself is told.
int flush_to_disk(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0)
    return 0;
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY)
    return errno;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

int folder_open_flags() {
#ifdef O_SEARCH
  return O_SEARCH | O_DIRECTORY;
#else
  return O_RDONLY | O_DIRECTORY;
#endif
}

// POSIX locks belong to the process: its close of any descriptor of the file
// drops them.
LockCommands lock_commands() {
  return {F_SETLK, F_GETLK};
}

bool reaches_without_links(const std::string& /*path*/) {
  return false;
}

int copy_in_kernel(int /*in*/, int /*out*/, off_t /*length*/) {
  return ENOSYS;
}

// SEEK_DATA and SEEK_HOLE came to POSIX only in 2024: all of a file is data.
int next_data(int /*fd*/, off_t /*from*/, off_t& /*start*/, off_t& /*end*/) {
  return ENOSYS;
}

int claim_room(int /*fd*/, off_t /*size*/) {
  return ENOSYS;
}

Fd open_unnamed(const std::string& /*directory*/, mode_t /*mode*/, int /*folder*/) {
  return Fd(-1, ENOSYS);
}

int link_unnamed(int /*fd*/, const std::string& /*path*/, int /*folder*/) {
  return ENOSYS;
}

int rename_no_replace(const std::string& /*from*/, const std::string& /*to*/, int /*folder*/) {
  return ENOSYS;
}

// The kind of file system has no POSIX call. Taken as one that writes a
// file where it lies: there a save in place on a nearly full copy-on-write
// file system can fail part way and find no room to write the old text back.
bool overwriting_takes_room(int /*fd*/) {
  return false;
}

// ACLs have no POSIX call (macOS reads its own kind through acl_get_fd,
// which is not read here): the mode bits alone are judged.
int acl_writers(int /*fd*/, AclWriters& writers) {
  writers = AclWriters{};
  return ENOSYS;
}

// Extended attributes have no POSIX call. Taken as the same, as editors take
// them where they cannot read them: an existing profile is then replaced by
// rename, whole or not at all, when its owner, group, bits and single name
// are kept. Writing every profile in place instead would give up that
// promise for every user to keep ACLs that few profiles carry.
bool same_extended_attributes(int /*a*/, int /*b*/) {
  return true;
}

// Leases have no POSIX call: whether a file is open for writing cannot be
// told, and a copy keeps to its check of the size and change time.
ReadLease::ReadLease(int /*fd*/) {
  static_cast<void>(sigio_);  // no signal tells of a lease here
}

// Nothing to release: no lease is ever held here.
ReadLease::~ReadLease() {}

bool ReadLease::broken() const {
  return fd_ >= 0;
}

}  // namespace plim::fs
