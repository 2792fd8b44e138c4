#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "fs.h"

namespace plim {

namespace {

// A named temporary file removed when it goes out of scope, unless it was
// given its final name.
class ScopedTempName {
 public:
  ScopedTempName() = default;
  ~ScopedTempName() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  ScopedTempName(const ScopedTempName&) = delete;
  ScopedTempName& operator=(const ScopedTempName&) = delete;

  const std::string& path() const { return path_; }
  void set(std::string path) { path_ = std::move(path); }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Opens a new temporary file, mode 0600, named kTempFileName in the directory
// of `path`, whose name `temp` then removes unless released.
fs::Fd open_named_temp(const std::string& path, ScopedTempName& temp) {
  std::string pattern = fs::directory_of(path) + '/' + kTempFileName;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  fs::Fd file(fd, errno);
  if (file.valid())
    temp.set(buffer.data());
  return file;
}

// Follows symbolic links at `path` until it names something that is not a
// link, or nothing. Fails with ELOOP after as many links as the kernel allows.
Result<std::string> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    int error = 0;
    std::optional<std::string> content = fs::read_link(path, error);
    if (!content) {
      // EINVAL: no link; ENOENT: nothing there. Either way, this is the file.
      if (error == EINVAL || error == ENOENT)
        return path;
      return os_error(error);
    }
    if (content->empty())
      return os_error(ENOENT);
    if ((*content)[0] != '/')
      content->insert(0, fs::directory_of(path) + '/');
    path = std::move(*content);
  }
  return os_error(ELOOP);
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

// Flushes `file` to disk and closes it, so that a late write error is seen.
Status flush_and_close(fs::Fd& file) {
  if (fsync(file.get()) != 0)
    return os_error(errno);
  if (int error = file.close(); error != 0)
    return os_error(error);
  return {};
}

// Writes `content` over the file at `path` where it is, keeping its owner,
// group and bits: the way left when its directory may not be written. The
// room for the new text is claimed first, so that a disk too full for it,
// or a file size limit, fails before a byte of the old text changes; only
// a run killed during the write can leave a part.
Status write_in_place(const std::string& path, std::string_view content) {
  fs::Fd file = fs::open_file(path, O_WRONLY | O_NOFOLLOW);
  if (!file.valid())
    return os_error(file.error());
  if (!content.empty()) {
    int error = fs::claim_room(file.get(), static_cast<off_t>(content.size()));
    if (error != 0 && error != ENOSYS)
      return os_error(error);
  }
  if (int error = fs::write_all(file.get(), content); error != 0)
    return os_error(error);
  if (ftruncate(file.get(), static_cast<off_t>(content.size())) != 0)
    return os_error(errno);
  return flush_and_close(file);
}

// Whether link or linkat failed because the file system makes no hard links.
bool links_refused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
}

// The error of creating `path` exclusively, given that a temporary file
// beside it failed with `error`: whatever is at the name comes first, as
// "File exists", as it does when the file itself is created.
Error creation_error(const std::string& path, int error) {
  struct stat info {};
  return os_error(lstat(path.c_str(), &info) == 0 ? EEXIST : error);
}

// Fills `file` and flushes it to disk.
Status fill_and_flush(const fs::Fd& file, const std::function<Status(int fd)>& fill) {
  if (Status filled = fill(file.get()); !filled.ok())
    return filled;
  if (fsync(file.get()) != 0)
    return os_error(errno);
  return {};
}

// What one method did: the file is in place, it failed for good, or the
// file system refused it and the next method is to be tried.
struct Attempt {
  Status status;
  bool refused = false;
};

Attempt refused() {
  return {{}, true};
}

// Fills an unnamed file in the directory of `path` and links it in there.
Attempt link_unnamed(const std::string& path, const std::function<Status(int fd)>& fill) {
  fs::Fd file = fs::open_unnamed(fs::directory_of(path), 0600);
  if (!file.valid()) {
    if (file.error() == ENOSYS)
      return refused();
    return {creation_error(path, file.error())};
  }
  if (Status status = fill_and_flush(file, fill); !status.ok())
    return {status};
  if (int error = fs::link_unnamed(file.get(), path); error != 0)
    return links_refused(error) ? refused() : Attempt{os_error(error)};
  return {};
}

// Fills a named temporary file beside `path` and gives it the name `path`,
// renamed without replacing anything, or by link where that is refused.
Attempt name_temp_file(const std::string& path, const std::function<Status(int fd)>& fill,
                       NewFileMethod method) {
  ScopedTempName temp;
  fs::Fd file = open_named_temp(path, temp);
  if (!file.valid())
    return {creation_error(path, file.error())};
  if (Status status = fill_and_flush(file, fill); !status.ok())
    return {status};
  if (int error = file.close(); error != 0)
    return {os_error(error)};
  if (method == NewFileMethod::renamed) {
    int error = fs::rename_no_replace(temp.path(), path);
    if (error == 0) {
      temp.release();
      return {};
    }
    if (error != ENOSYS)
      return {os_error(error)};
  }
  // link refuses an existing name as well; the temporary name goes after.
  if (link(temp.path().c_str(), path.c_str()) != 0)
    return links_refused(errno) ? refused() : Attempt{os_error(errno)};
  return {};
}

// Creates `path` itself, exclusively and without following a link there,
// and fills it; removes it again when filling fails.
Status create_by_name(const std::string& path, const std::function<Status(int fd)>& fill) {
  fs::Fd file = fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file.valid())
    return os_error(file.error());
  Status status = fill_and_flush(file, fill);
  if (status.ok()) {
    if (int error = file.close(); error != 0)
      status = os_error(error);
  }
  if (!status.ok())
    ::unlink(path.c_str());
  return status;
}

}  // namespace

Status create_whole_file(const std::string& path, const std::function<Status(int fd)>& fill,
                         NewFileMethod method) {
  if (!fs::usable_path(path))
    return os_error(EINVAL);
  std::string::size_type slash = path.rfind('/');
  std::string_view base(path);
  if (slash != std::string::npos)
    base.remove_prefix(slash + 1);
  // A last component that can name no new file fails as creating it does.
  if (base.empty() || base == "." || base == "..")
    method = NewFileMethod::by_name;
  for (;;) {
    Attempt attempt;
    switch (method) {
      case NewFileMethod::unnamed:
        attempt = link_unnamed(path, fill);
        method = NewFileMethod::renamed;
        break;
      case NewFileMethod::renamed:
      case NewFileMethod::linked:
        attempt = name_temp_file(path, fill, method);
        method = NewFileMethod::by_name;
        break;
      case NewFileMethod::by_name:
        return create_by_name(path, fill);
    }
    if (!attempt.refused)
      return attempt.status;
  }
}

Status replace_file(const std::string& path, std::string_view content) {
  Result<std::string> target = follow_links(path);
  if (!target.ok())
    return target.error();
  // Replacing a file by rename needs no permission on the file itself, only
  // on its directory; refuse, as writing it in place would, a file that this
  // user may not write (read-only, or another user's).
  if (access(target->c_str(), W_OK) != 0 && errno != ENOENT)
    return os_error(errno);
  struct stat old {};
  const bool existed = stat(target->c_str(), &old) == 0;

  ScopedTempName temp;
  fs::Fd file = open_named_temp(*target, temp);
  if (!file.valid()) {
    if (existed && (file.error() == EACCES || file.error() == EPERM))
      return write_in_place(*target, content);
    return os_error(file.error());
  }
  // The new file takes the place of the old one: keep its permission bits and
  // owner, or give a new file the usual bits.
  if (existed) {
    keep_owner(file.get(), old);
    if (fchmod(file.get(), old.st_mode & 07777) != 0)
      return os_error(errno);
  } else if (fchmod(file.get(), 0666 & ~current_umask()) != 0) {
    return os_error(errno);
  }

  if (int error = fs::write_all(file.get(), content); error != 0)
    return os_error(error);
  if (Status flushed = flush_and_close(file); !flushed.ok())
    return flushed;
  if (rename(temp.path().c_str(), target->c_str()) != 0)
    return os_error(errno);
  temp.release();
  // Make the rename itself durable; a failure here loses nothing.
  fs::sync_directory(fs::directory_of(*target));
  return {};
}

}  // namespace plim
