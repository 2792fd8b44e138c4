#include "atomic_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs.h"

namespace plim {

namespace {

// The name of a file being made (a temporary file, or a copy made under its
// own name), removed when it goes out of scope unless it was kept, and
// removed too by a signal that ends the run meanwhile
// (fs::note_removed_on_interrupt).
class ScopedTempName {
 public:
  ScopedTempName() = default;
  ~ScopedTempName() { remove(); }
  ScopedTempName(const ScopedTempName&) = delete;
  ScopedTempName& operator=(const ScopedTempName&) = delete;

  // The name, from the folder of set().
  const std::string& path() const { return path_; }
  // Takes the name of the file just made as `path` in `folder`; the caller
  // holds the signals back (fs::HeldSignals) from before it made the file.
  // The note fails only for a second file, which no caller makes, or for a
  // name too long to have been made.
  void set(int folder, std::string path) {
    folder_ = folder;
    path_ = std::move(path);
    noted_ = fs::note_removed_on_interrupt(folder_, path_);
  }
  // Keeps the file; the caller holds the signals back from before the step
  // that gave it its final name.
  void release() {
    forget();
    path_.clear();
  }
  // Removes the file by its name now.
  void remove() {
    if (path_.empty())
      return;
    // A signal between the two would remove the name again, which by then
    // another process may have taken.
    const fs::HeldSignals held;
    ::unlinkat(folder_, path_.c_str(), 0);
    release();
  }

 private:
  void forget() {
    if (noted_)
      fs::forget_removed_on_interrupt();
    noted_ = false;
  }

  int folder_ = AT_FDCWD;
  std::string path_;
  bool noted_ = false;
};

// How many taken names a new temporary file tries before it gives up.
constexpr int kTempNameTries = 100;

// Opens a new temporary file, mode 0600, named `prefix` (a folder's path
// with its "/", or nothing) and kTempFileName with its "XXXXXX" replaced by
// random letters, from the folder open at `folder`, whose name `temp` then
// removes unless released, and a signal that ends the run removes meanwhile. mkostemp's way, which
// cannot start from a folder's descriptor: created exclusively, without following a link, and
// another name tried while one is taken.
fs::Fd open_named_temp(int folder, const std::string& prefix, ScopedTempName& temp) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix + kTempFileName;
  const std::size_t random_at = name.rfind("XXXXXX");
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                        (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<std::uint64_t>(getpid()) << 40);
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    for (std::size_t i = 0; i < 6; ++i) {
      state = state * 6364136223846793005U + 1442695040888963407U;
      name[random_at + i] = kLetters[(state >> 33) % (sizeof kLetters - 1)];
    }
    // No signal between making the file and noting it.
    const fs::HeldSignals held;
    fs::Fd file = fs::open_file(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, folder);
    if (file.valid())
      temp.set(folder, name);
    if (file.valid() || file.error() != EEXIST)
      return file;
  }
  return fs::Fd(-1, EEXIST);
}

// Flushes `file` to disk and closes it, so that a late write error is seen.
Status flush_and_close(fs::Fd& file) {
  if (int error = fs::flush_to_disk(file.get()); error != 0)
    return os_error(error);
  if (int error = file.close(); error != 0)
    return os_error(error);
  return {};
}

// Claims the room for growing the file at `fd` from `old_size` to the size
// of `content`, before a byte of the old text changes: through the system
// where it can (fallocate, which leaves the size as it is, so that a run
// stopped right after it leaves the old text exactly), else by writing the
// new text's tail past the old end and flushing it, so that a file system
// that reports a full disk only when it flushes (NFS) reports it here (a run
// stopped then leaves the old text followed by that tail). A failure cuts
// the file back to `old_size`: 0 or the error number.
int claim_growth(int fd, off_t old_size, std::string_view content) {
  int error = fs::claim_room(fd, static_cast<off_t>(content.size()));
  if (error == ENOSYS) {
    if (lseek(fd, old_size, SEEK_SET) != old_size)
      error = errno;
    else
      error = fs::write_all(fd, content.substr(static_cast<std::size_t>(old_size)));
    if (error == 0)
      error = fs::flush_to_disk(fd);
  }
  if (error != 0 && ftruncate(fd, old_size) != 0) {
    // The first failure is the one told; the old text is whole either way.
  }
  return error;
}

// Reads the whole file at `fd`, from its start, into `text`: 0 or the error
// number.
int read_from_start(int fd, std::string& text, off_t size_hint) {
  if (lseek(fd, 0, SEEK_SET) != 0)
    return errno;
  return fs::read_all(fd, text, text.max_size() - 1,
                      static_cast<std::size_t>(std::max<off_t>(size_hint, 0)));
}

// Writes `text` over the file at `fd` from its start, cuts the file to the
// length of `text` when `cut`, and flushes it: 0 or the error number.
int write_from_start(int fd, std::string_view text, bool cut) {
  if (lseek(fd, 0, SEEK_SET) != 0)
    return errno;
  if (int error = fs::write_all(fd, text); error != 0)
    return error;
  if (cut && ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    return errno;
  return fs::flush_to_disk(fd);
}

// Whether this process may write a file up to `size` bytes long: a write at
// or past its file size limit (RLIMIT_FSIZE) fails part way.
bool within_size_limit(std::size_t size) {
  struct rlimit limit {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         static_cast<rlim_t>(size) <= limit.rlim_cur;
}

// Whether the file system of `fd` has room for `text` and `other` beside
// what it holds, in whole blocks; true where it cannot tell.
bool room_for(int fd, std::string_view text, std::string_view other) {
  struct statvfs info {};
  if (fstatvfs(fd, &info) != 0 || info.f_frsize == 0)
    return true;
  auto blocks = [&info](std::size_t size) {
    return (static_cast<std::uintmax_t>(size) + info.f_frsize - 1) / info.f_frsize;
  };
  return blocks(text.size()) + blocks(other.size()) <= info.f_bavail;
}

// The error of an overwrite that failed with `error` and could not be undone.
Error may_be_damaged(const char* why, int error) {
  return os_error(std::string("the profile may be damaged: ") + why, error);
}

// Puts `old` back into the file at `fd`, whose overwrite failed with `error`:
// the range that differs from `old` now (read back, since a failed write
// tells not how far it got) is written back, the file cut to the length of
// `old` and flushed. The failure told is `error`, and says that the file may
// be damaged where putting it back failed as well.
Error undo_overwrite(int fd, const std::string& old, int error) {
  std::string now;
  int undo_error = read_from_start(fd, now, static_cast<off_t>(old.size()));
  if (undo_error == 0) {
    std::size_t first = 0;
    while (first < old.size() && first < now.size() && old[first] == now[first])
      ++first;
    std::size_t end = old.size();
    if (now.size() >= old.size()) {
      while (end > first && old[end - 1] == now[end - 1])
        --end;
    }
    if (first < end) {
      if (lseek(fd, static_cast<off_t>(first), SEEK_SET) != static_cast<off_t>(first))
        undo_error = errno;
      else
        undo_error = fs::write_all(fd, std::string_view(old).substr(first, end - first));
    }
    if (undo_error == 0 && now.size() > old.size() &&
        ftruncate(fd, static_cast<off_t>(old.size())) != 0)
      undo_error = errno;
    if (undo_error == 0)
      undo_error = fs::flush_to_disk(fd);
  }
  if (undo_error != 0)
    return may_be_damaged("its old text could not be written back", error);
  return os_error(error);
}

// Writes `content` over the regular file open for reading and writing at
// `file`, which this process holds alone (an exclusive lock), then flushes
// and closes it. The old text is read first, under the lock (a save before
// this one may have changed it since it was loaded): a failure part way
// writes it back, so that a failed overwrite leaves the old text whole.
Status overwrite_locked(fs::Fd& file, std::string_view content) {
  struct stat info {};
  if (fstat(file.get(), &info) != 0)
    return os_error(errno);
  std::string old;
  if (int error = read_from_start(file.get(), old, info.st_size); error != 0)
    return os_error(error);
  // What is known before a byte changes is refused then: past the file size
  // limit neither the new text nor the old one could be written whole.
  if (!within_size_limit(std::max(old.size(), content.size())))
    return os_error(EFBIG);
  // Where every change goes to new blocks, the new text and the old one
  // written back after a failure each take room, which no claim reserves.
  if (fs::overwriting_takes_room(file.get()) && !room_for(file.get(), content, old))
    return os_error(ENOSPC);
  // From the first byte changed until the file is whole again, the signals
  // that end a run wait: a write in place cut there would leave a mix of
  // both texts. What is held is a write of texts that this run holds (no
  // longer than the profiles it reads) and their flush; the lock's wait
  // and the read of the old text above end at once.
  const fs::HeldSignals held;
  const auto old_size = static_cast<off_t>(old.size());
  if (content.size() > old.size()) {
    if (int error = claim_growth(file.get(), old_size, content); error != 0)
      return os_error(error);
  }
  if (int error = write_from_start(file.get(), content, content.size() < old.size()); error != 0)
    return undo_overwrite(file.get(), old, error);
  // Flushed whole, the new text can no longer be taken back once the
  // descriptor, and with it the lock, is gone.
  if (int error = file.close(); error != 0)
    return may_be_damaged("closing it failed after its new text was written", error);
  return {};
}

// Writes `content` over the regular file `name` in the folder open at
// `folder` where it is, which keeps all that a new file could lose: its
// owner, group, bits, extended attributes and other names. The file is held
// alone (an exclusive lock, waited for as fs::lock_file does, `notice` told)
// for the whole write, so that two saves never mix and a load, which shares
// the lock, never reads a part. A longer text claims its room first, so that
// a full disk or a file size limit fails before a byte of the old text
// changes; a failure after that writes the old text back. Only a run killed
// during the write, or a power loss, can leave a part; the signals that
// end a run from its terminal or its service manager wait from the first
// byte changed until the file is whole (overwrite_locked).
Status save_in_place(int folder, const std::string& name, std::string_view content,
                     const fs::LockWaitNotice& notice) {
  // O_NONBLOCK: a named pipe put at the path must not hold the run. For
  // reading too: the old text is read under the lock, to be written back.
  fs::Fd file = fs::open_file(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, folder);
  if (!file.valid())
    return os_error(file.error());
  struct stat info {};
  if (fstat(file.get(), &info) != 0)
    return os_error(errno);
  if (!S_ISREG(info.st_mode))
    return make_error("not a regular file");
  pid_t holder = 0;
  if (int error = fs::lock_file(file.get(), fs::FileLock::exclusive, notice, holder); error != 0)
    return lock_error(error, holder);
  return overwrite_locked(file, content);
}

// Whether link or linkat failed because the file system makes no hard links.
bool links_refused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
}

// The error of creating `path` (from the folder open at `folder`)
// exclusively, given that a temporary file beside it failed with `error`:
// whatever is at the name comes first, as "File exists", as it does when the
// file itself is created.
Error creation_error(int folder, const std::string& path, int error) {
  struct stat info {};
  return os_error(fstatat(folder, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : error);
}

// Fills `file` and flushes it to disk.
Status fill_and_flush(const fs::Fd& file, const std::function<Status(int fd)>& fill) {
  if (Status filled = fill(file.get()); !filled.ok())
    return filled;
  if (int error = fs::flush_to_disk(file.get()); error != 0)
    return os_error(error);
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

// Fills an unnamed file in the directory of `path` (from the folder open at
// `folder`) and links it in there.
Attempt link_unnamed(int folder, const std::string& path,
                     const std::function<Status(int fd)>& fill) {
  fs::Fd file = fs::open_unnamed(fs::directory_of(path), 0600, folder);
  if (!file.valid()) {
    if (file.error() == ENOSYS)
      return refused();
    return {creation_error(folder, path, file.error())};
  }
  if (Status status = fill_and_flush(file, fill); !status.ok())
    return {status};
  if (int error = fs::link_unnamed(file.get(), path, folder); error != 0)
    return links_refused(error) ? refused() : Attempt{os_error(error)};
  return {};
}

// Fills a named temporary file beside `path` (from the folder open at
// `folder`) and gives it the name `path`, renamed without replacing
// anything, or by link where that is refused.
Attempt name_temp_file(int folder, const std::string& path,
                       const std::function<Status(int fd)>& fill, NewFileMethod method) {
  ScopedTempName temp;
  fs::Fd file = open_named_temp(folder, fs::directory_of(path) + '/', temp);
  if (!file.valid())
    return {creation_error(folder, path, file.error())};
  if (Status status = fill_and_flush(file, fill); !status.ok())
    return {status};
  if (int error = file.close(); error != 0)
    return {os_error(error)};
  if (method == NewFileMethod::renamed) {
    // No signal between the rename and forgetting the temporary name.
    const fs::HeldSignals held;
    int error = fs::rename_no_replace(temp.path(), path, folder);
    if (error == 0) {
      temp.release();
      return {};
    }
    if (error != ENOSYS)
      return {os_error(error)};
  }
  // link refuses an existing name as well; the temporary name goes after
  // (a signal in between removes it: the file keeps its final name).
  if (linkat(folder, temp.path().c_str(), folder, path.c_str(), 0) != 0)
    return links_refused(errno) ? refused() : Attempt{os_error(errno)};
  return {};
}

// Creates `path` itself (from the folder open at `folder`), exclusively and
// without following a link there, and fills it; removes it again when
// filling fails, or when a signal ends the run before it is whole.
Status create_by_name(int folder, const std::string& path,
                      const std::function<Status(int fd)>& fill) {
  ScopedTempName partial;
  fs::Fd file;
  {
    // No signal between making the file and noting it.
    const fs::HeldSignals held;
    file = fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, folder);
    if (!file.valid())
      return os_error(file.error());
    partial.set(folder, path);
  }
  if (Status status = fill_and_flush(file, fill); !status.ok())
    return status;
  if (int error = file.close(); error != 0)
    return os_error(error);
  partial.release();
  return {};
}

// How a save writes the profile file.
enum class SaveMethod {
  by_rename,  // a temporary file beside it, renamed over it: whole or not at all
  in_place,   // the file itself, under its lock: keeps all that it has
};

// Why a save takes its method.
enum class SaveReason {
  new_file,            // nothing is there yet: by rename
  keeps_everything,    // the new file keeps all of the old one's: by rename
  directory_shut,      // no file may be made beside it: in place
  owner_not_kept,      // its owner, group or bits cannot be given to a new file: in place
  other_links,         // another hard link would keep the old text: in place
  attributes_not_kept  // its ACL or security label would be lost: in place
};

// The method that `why` calls for.
SaveMethod method_for(SaveReason why) {
  return why == SaveReason::new_file || why == SaveReason::keeps_everything ? SaveMethod::by_rename
                                                                            : SaveMethod::in_place;
}

// Chooses how to save the file `name` in the folder open at `folder`, whose
// state is `old` (nullptr when nothing is there), given the temporary file
// `file` that open_named_temp made beside it (or failed to make): gives why,
// which gives the method (method_for): by rename where the new file keeps
// all that others may rely on; otherwise in place.
// Sets up `file` for the rename: the old file's owner and group where this
// user may give them (only root gives a file away; a member of its group
// keeps the group), and its bits, or 0666 less the umask for a new file.
// Fails with the system error of making or setting up the temporary file.
Result<SaveReason> choose_save_method(const fs::Fd& file, int folder, const std::string& name,
                                      const struct stat* old) {
  if (!file.valid()) {
    if (old != nullptr && (file.error() == EACCES || file.error() == EPERM))
      return SaveReason::directory_shut;
    return os_error(file.error());
  }
  if (old == nullptr) {
    if (fchmod(file.get(), 0666 & ~fs::current_umask()) != 0)
      return os_error(errno);
    return SaveReason::new_file;
  }
  if (fchown(file.get(), old->st_uid, old->st_gid) != 0) {
    // Seen in the owner checked below.
  }
  if (fchmod(file.get(), old->st_mode & 07777) != 0)
    return os_error(errno);
  struct stat now {};
  if (fstat(file.get(), &now) != 0)
    return os_error(errno);
  if (now.st_uid != old->st_uid || now.st_gid != old->st_gid ||
      (now.st_mode & 07777) != (old->st_mode & 07777))
    return SaveReason::owner_not_kept;
  // A rename cuts a file from its other hard links.
  if (old->st_nlink != 1)
    return SaveReason::other_links;
  fs::Fd old_file = fs::open_file(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, folder);
  if (!old_file.valid() || !fs::same_extended_attributes(old_file.get(), file.get()))
    return SaveReason::attributes_not_kept;
  return SaveReason::keeps_everything;
}

// Writes `content` to the temporary file `file` named `temp` (set up by
// choose_save_method), flushes it and renames it over the file `name` in the
// folder open at `folder`, then flushes the folder.
Status save_by_rename(fs::Fd& file, ScopedTempName& temp, int folder, const std::string& name,
                      std::string_view content) {
  if (int error = fs::write_all(file.get(), content); error != 0)
    return os_error(error);
  if (Status flushed = flush_and_close(file); !flushed.ok())
    return flushed;
  {
    // No signal between the rename and forgetting the temporary name.
    const fs::HeldSignals held;
    if (renameat(folder, temp.path().c_str(), folder, name.c_str()) != 0)
      return os_error(errno);
    temp.release();
  }
  // Make the rename itself durable; a failure here loses nothing.
  fs::sync_directory(".", folder);
  return {};
}

}  // namespace

Status create_whole_file(const std::string& path, const std::function<Status(int fd)>& fill,
                         NewFileMethod method) {
  return create_whole_file(AT_FDCWD, path, fill, method);
}

Status create_whole_file(int folder, const std::string& path,
                         const std::function<Status(int fd)>& fill, NewFileMethod method) {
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
        attempt = link_unnamed(folder, path, fill);
        method = NewFileMethod::renamed;
        break;
      case NewFileMethod::renamed:
      case NewFileMethod::linked:
        attempt = name_temp_file(folder, path, fill, method);
        method = NewFileMethod::by_name;
        break;
      case NewFileMethod::by_name:
        return create_by_name(folder, path, fill);
    }
    if (!attempt.refused)
      return attempt.status;
  }
}

Error walk_error(const fs::Walked& walked, int error) {
  if (!walked.refused_link.empty())
    return make_error("the symbolic link " + walked.refused_link +
                      " is not followed: another user could have put it there or moved it there");
  if (!walked.refused_place.empty())
    return make_error(walked.refused_place +
                      " could have been written or put there by another user");
  return os_error(error);
}

Error lock_error(int error, pid_t holder) {
  if (error != EAGAIN)
    return os_error(error);
  return make_error((holder > 0 ? "process " + std::to_string(holder) : std::string("a process")) +
                    " held its lock for " + std::to_string(fs::kLockWaitSeconds) + " seconds");
}

Status replace_file(const std::string& path, std::string_view content,
                    const fs::LockWaitNotice& notice) {
  fs::Walked walked;
  if (int error = fs::walk_path(path, walked); error != 0)
    return walk_error(walked, error);
  return replace_file(walked, content, notice);
}

Status replace_file(const fs::Walked& place, std::string_view content,
                    const fs::LockWaitNotice& notice) {
  // Every step below goes through the folder that the walk opened: a link
  // put on the path meanwhile changes nothing.
  const int folder = place.folder.get();
  const std::string& name = place.name;
  // Replacing a file by rename needs no permission on the file itself, only
  // on its directory; refuse, as writing it in place would, a file that this
  // user may not write (read-only, or another user's).
  if (faccessat(folder, name.c_str(), W_OK, 0) != 0 && errno != ENOENT)
    return os_error(errno);
  struct stat old {};
  const bool existed = fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // A link put at the name after the walk is neither followed nor replaced.
  if (existed && S_ISLNK(old.st_mode))
    return os_error(ELOOP);
  // Another name of the file, in a folder that another user may write, may
  // be theirs: a hard link to a file of this user's that they could not
  // write (where the kernel lets them link it), put in the profile's place.
  if (existed && old.st_nlink > 1) {
    struct stat holder {};
    if (fstat(folder, &holder) != 0)
      return os_error(errno);
    if (fs::others_may_write(folder, holder, geteuid()))
      return make_error(
          "the file has other names (hard links) and lies in a folder that another user may "
          "write: one of them could be a link to another file");
  }

  {
    ScopedTempName temp;
    fs::Fd file = open_named_temp(folder, "", temp);
    Result<SaveReason> why = choose_save_method(file, folder, name, existed ? &old : nullptr);
    if (!why.ok())
      return why.error();
    if (method_for(*why) == SaveMethod::by_rename)
      return save_by_rename(file, temp, folder, name, content);
  }
  // The temporary file is gone.
  return save_in_place(folder, name, content, notice);
}

}  // namespace plim
