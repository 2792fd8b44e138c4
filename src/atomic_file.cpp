#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace plim {

namespace {

// The directory part of `path` ("." when it has none), for joining a relative
// link content and for placing the temporary file.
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

}  // namespace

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

  std::string::size_type slash = target->rfind('/');
  std::string base = slash == std::string::npos ? *target : target->substr(slash + 1);
  std::string dir = slash == std::string::npos ? std::string() : target->substr(0, slash + 1);
  std::string pattern = dir + "." + base + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0)
    return os_error(errno);
  temp_path_ = name.data();

  // The new file takes the place of the old one: keep its permission bits and
  // owner, or give a new file the usual bits.
  struct stat old {};
  if (stat(target->c_str(), &old) == 0) {
    if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
      // Only root may give a file away; the bits below still apply.
    }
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
  int dir_fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

}  // namespace plim
