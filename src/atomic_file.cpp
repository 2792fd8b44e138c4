#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace plim {

namespace {

// A file descriptor closed when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  // Closes now, so that a late write error is seen; returns 0 or the error.
  int close() {
    int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A named temporary file removed when it goes out of scope, unless it was
// given its final name.
class ScopedTempName {
 public:
  explicit ScopedTempName(std::string path) : path_(std::move(path)) {}
  ~ScopedTempName() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  ScopedTempName(const ScopedTempName&) = delete;
  ScopedTempName& operator=(const ScopedTempName&) = delete;

  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Opens a new temporary file, mode 0600, named kTempFileName in the directory
// of `path`, and stores its name in `name`. Returns the descriptor, or -1
// with errno set.
int open_named_temp(const std::string& path, std::string& name) {
  std::string::size_type slash = path.rfind('/');
  std::string pattern = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  pattern += kTempFileName;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd >= 0)
    name = buffer.data();
  return fd;
}

// The directory part of `path` ("." when it has none), for joining a relative
// link content and for placing an unnamed temporary file.
std::string directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Follows symbolic links at `path` until it names something that is not a
// link, or nothing. Fails with ELOOP after as many links as the kernel allows.
Result<std::string> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return path;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) +
                             1);
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0)
      return os_error(errno);
    std::string content(buffer.data(), static_cast<std::size_t>(length));
    if (content.empty())
      return os_error(ENOENT);
    if (content[0] != '/')
      content.insert(0, directory_of(path) + '/');
    path = std::move(content);
  }
  return os_error(ELOOP);
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Gives the new file at `fd` the owner and group of the file it replaces.
// Only root may give a file away; a member of the file's group may still keep
// the group, so that a profile shared by a team stays the team's.
void keep_owner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) == 0 || errno != EPERM)
    return;
  if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Not a member of that group either: the file takes this user's group.
  }
}

// Whether open(O_TMPFILE) failed because this file system or kernel does not
// offer unnamed files, rather than because of the directory.
bool unnamed_files_refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Whether renameat2 failed because the file system does not know
// RENAME_NOREPLACE, rather than because of the names.
bool no_replace_refused(int error) {
  return error == EINVAL || error == ENOSYS;
}

// Fails as opening `path` to create a file would, for a last component that
// can name no new file.
Status refuse_as_open_would(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0)
    return os_error(errno);
  // Not expected to happen; take back what was made.
  ::close(fd);
  ::unlink(path.c_str());
  return os_error(EEXIST);
}

// Fills an unnamed file, flushes it and links it in at `path`.
Status link_unnamed(ScopedFd file, const std::string& path,
                    const std::function<Status(int fd)>& fill) {
  if (Status filled = fill(file.get()); !filled.ok())
    return filled;
  if (fsync(file.get()) != 0)
    return os_error(errno);
  // linkat with AT_EMPTY_PATH needs a capability; the descriptor's name under
  // /proc needs none.
  char descriptor[32];
  std::snprintf(descriptor, sizeof descriptor, "/proc/self/fd/%d", file.get());
  if (linkat(AT_FDCWD, descriptor, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return os_error(errno);
  return {};
}

// Fills a named temporary file, flushes it and gives it the name `path`.
Status name_temp_file(const std::string& path, const std::function<Status(int fd)>& fill,
                      NewFileMethod method) {
  std::string temp_path;
  ScopedFd file(open_named_temp(path, temp_path));
  if (file.get() < 0)
    return os_error(errno);
  ScopedTempName temp(std::move(temp_path));
  if (Status filled = fill(file.get()); !filled.ok())
    return filled;
  if (fsync(file.get()) != 0)
    return os_error(errno);
  if (int error = file.close(); error != 0)
    return os_error(error);
  if (method == NewFileMethod::renamed) {
    if (renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      temp.release();
      return {};
    }
    if (!no_replace_refused(errno))
      return os_error(errno);
  }
  // link refuses an existing name as well; the temporary name goes after.
  if (link(temp.path().c_str(), path.c_str()) != 0)
    return os_error(errno);
  return {};
}

}  // namespace

Status create_whole_file(const std::string& path, const std::function<Status(int fd)>& fill,
                         NewFileMethod method) {
  if (path.find('\0') != std::string::npos)
    return os_error(EINVAL);
  std::string::size_type slash = path.rfind('/');
  std::string_view base(path);
  if (slash != std::string::npos)
    base.remove_prefix(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return refuse_as_open_would(path);

  // Without /proc an unnamed file cannot be linked by an ordinary user.
  if (method == NewFileMethod::unnamed && access("/proc/self/fd", X_OK) == 0) {
    int fd = ::open(directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
      return link_unnamed(ScopedFd(fd), path, fill);
    if (!unnamed_files_refused(errno))
      return os_error(errno);
  }
  if (method == NewFileMethod::unnamed)
    method = NewFileMethod::renamed;
  return name_temp_file(path, fill, method);
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0)
    close(fd_);
  if (!temp_path_.empty())
    unlink(temp_path_.c_str());
}

Status AtomicFile::write_and_commit(std::string_view content) {
  Result<std::string> target = follow_links(path_);
  if (!target.ok())
    return target.error();
  // Replacing a file by rename needs no permission on the file itself, only
  // on its directory; refuse, as writing it in place would, a file that this
  // user may not write (read-only, or another user's).
  if (access(target->c_str(), W_OK) != 0 && errno != ENOENT)
    return os_error(errno);

  fd_ = open_named_temp(*target, temp_path_);
  if (fd_ < 0)
    return os_error(errno);

  // The new file takes the place of the old one: keep its permission bits and
  // owner, or give a new file the usual bits.
  struct stat old {};
  if (stat(target->c_str(), &old) == 0) {
    keep_owner(fd_, old);
    if (fchmod(fd_, old.st_mode & 07777) != 0)
      return os_error(errno);
  } else if (fchmod(fd_, 0666 & ~current_umask()) != 0) {
    return os_error(errno);
  }

  if (Status status = write_all(fd_, content); !status.ok())
    return status;
  if (fsync(fd_) != 0)
    return os_error(errno);
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0)
    return os_error(errno);
  if (rename(temp_path_.c_str(), target->c_str()) != 0)
    return os_error(errno);
  temp_path_.clear();

  // Make the rename itself durable; a failure here loses nothing.
  int dir_fd = open(directory_of(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

}  // namespace plim
