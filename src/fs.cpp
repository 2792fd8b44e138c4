#include "fs.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace plim::fs {

namespace {

// Buffer of the plain read/write copy, used where the kernel cannot copy
// between the two files by itself.
constexpr std::size_t kCopyBufferSize = std::size_t{128} * 1024;

// How many symbolic links a walk follows at most, as many as the kernel.
constexpr int kMostLinks = 40;

// The pause between two tries of a lock that another process holds: short
// beside the wait's bound, long enough to cost nothing while it waits.
constexpr long kLockRetryNanoseconds = 10'000'000;

bool is_directory(const std::string& path) {
  struct stat info {};
  return usable_path(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Puts the names of `path` on `pending` so that the first comes off its back
// first; empty names and "." are left out.
void push_names(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".")
      names.emplace_back(name);
    at = slash + 1;
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// Whether the symbolic link `link` (its lstat), in the folder `holder` (its
// stat), is one that no user but `user` and root could have put there or
// moved there.
bool safe_link(const struct stat& link, const struct stat& holder, uid_t user) {
  // Never weaker than the kernel (protected_symlinks): in a sticky folder
  // that others may write, only a link of the follower or of the folder's
  // owner.
  const uid_t self = ::geteuid();
  if ((holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0 && link.st_uid != self &&
      link.st_uid != holder.st_uid)
    return false;
  return (link.st_uid == user || link.st_uid == 0) && kept_by(holder, user);
}

// Whether the folder open at `folder` is kept by `user` (kept_by): 0,
// EPERM, or the error of fstat.
int check_kept_folder(int folder, uid_t user) {
  struct stat info {};
  if (::fstat(folder, &info) != 0)
    return errno;
  return kept_by(info, user) ? 0 : EPERM;
}

// Sets `content` to the content of the symbolic link `name` in the folder
// open at `folder`: 0 or the error number.
int read_link_at(int folder, const std::string& name, std::string& content) {
  if (!usable_path(name))
    return EINVAL;
  // Link contents are shorter than PATH_MAX on Linux; a larger buffer is
  // tried only if that ever fails to hold one. Not filled first: most runs
  // read a link for every rule.
  std::array<char, PATH_MAX> first;
  ssize_t length = ::readlinkat(folder, name.c_str(), first.data(), first.size());
  if (length >= 0 && static_cast<std::size_t>(length) < first.size()) {
    content.assign(first.data(), static_cast<std::size_t>(length));
    return 0;
  }
  std::vector<char> buffer(first.size());
  while (length >= 0 && static_cast<std::size_t>(length) >= buffer.size()) {
    buffer.resize(buffer.size() * 2);
    length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  }
  if (length < 0)
    return errno;
  content.assign(buffer.data(), static_cast<std::size_t>(length));
  return 0;
}

// The content of the symbolic link `name` in the folder open at `folder`,
// whose state (lstat) `judged` was judged before, or nothing with `error`
// set: EAGAIN when the name now holds another link, or the same one renamed
// back (which changes its change time), so that what was read is not what
// was judged; ENOENT for an empty link; or the error of a call.
std::optional<std::string> read_judged_link(int folder, const std::string& name,
                                            const struct stat& judged, int& error) {
  std::string content;
  if (error = read_link_at(folder, name, content); error != 0)
    return std::nullopt;
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (now.st_dev != judged.st_dev || now.st_ino != judged.st_ino || !same_version(judged, now)) {
    error = EAGAIN;
    return std::nullopt;
  }
  if (content.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  return content;
}

// One walk of walk_path, over the names of the path in their natural
// order: enter a folder, follow a link, or finish at the last name.
class Walker {
 public:
  Walker(Walked& walked, const WalkTrust& trust) : walked_(walked), trust_(trust) {}

  // Takes every name as a folder to enter, making the missing ones when
  // `make_missing`.
  void walk_folders(bool make_missing) {
    all_folders_ = true;
    make_missing_ = make_missing;
  }

  int walk(const std::string& path) {
    if (int error = start(!path.empty() && path[0] == '/'); error != 0)
      return error;
    push_names(path, pending_);
    return walk_names(pending_.size());
  }

  // Keeps each folder that the walk leaves, once it has taken some of the
  // path's own names and all that their links led to, on `kept` (at most
  // `most` of them), instead of closing it; see mark().
  void keep_folders(std::vector<FolderWalks::Kept>& kept, std::size_t most) {
    kept_ = &kept;
    most_kept_ = most;
  }

  // Starts from `from`, a folder kept by an earlier walk of a path whose
  // first names were the same, and walks `names` (the path's own names,
  // the first `from.names` of them already taken).
  int resume(FolderWalks::Kept from, const std::vector<std::string>& names) {
    walked_.folder = std::move(from.folder);
    at_ = std::move(from.at);
    links_ = from.links;
    pending_.assign(names.rbegin(), names.rend() - static_cast<std::ptrdiff_t>(from.names));
    return walk_names(names.size());
  }

  // Hands over the folder walked so far when it is one to keep (mark()):
  // the path's first names that reached it, and its state.
  std::optional<FolderWalks::Kept> take_marked() {
    if (!mark_.valid || !walked_.folder.valid())
      return std::nullopt;
    mark_.valid = false;
    return FolderWalks::Kept{mark_.names, std::move(walked_.folder), std::move(mark_.at),
                             mark_.links};
  }

 private:
  // Walks the names on `pending_`, the path's own names, `total` of them
  // in all.
  int walk_names(std::size_t total) {
    own_total_ = total;
    own_names_ = pending_.size();
    mark();
    while (!pending_.empty()) {
      const bool last = !all_folders_ && pending_.size() == 1;
      taking_own_ = pending_.size() <= own_names_;
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      own_names_ = std::min(own_names_, pending_.size());
      bool finished = false;
      if (int error = take(std::move(name), last, finished); error != 0 || finished)
        return error;
      mark();
    }
    // No name at all ("/", "."): the folder itself.
    walked_.name = ".";
    return 0;
  }

  // Marks the folder walked so far as one to keep when every name left is
  // the path's own: it is where the walk of the path's first names ends,
  // whatever their links led to.
  void mark() {
    if (kept_ != nullptr && pending_.size() == own_names_)
      mark_ = {true, own_total_ - own_names_, at_, links_ - tries_};
  }

  // Starts again at "/" (absolute) or at the working directory.
  int start(bool absolute) {
    at_ = absolute ? "/" : "";
    return enter(open_file(absolute ? "/" : ".", folder_open_flags()));
  }

  // Makes the folder just opened, `next`, the one walked from, checking
  // that it is kept by the trusted user where the whole way must be. The
  // folder left is kept when it is marked (mark()), or else closed.
  int enter(Fd next) {
    if (mark_.valid && walked_.folder.valid() && kept_->size() < most_kept_)
      kept_->push_back({mark_.names, std::move(walked_.folder), std::move(mark_.at), mark_.links});
    mark_.valid = false;
    walked_.folder = std::move(next);
    if (!walked_.folder.valid())
      return walked_.folder.error();
    if (!trust_.kept_way)
      return 0;
    int error = check_kept_folder(walked_.folder.get(), trust_.user);
    if (error == EPERM)
      walked_.refused_place = at_.empty() ? "." : at_;
    return error;
  }

  // Takes the next name, the last one when `last`: enters it when it is a
  // folder on the way, follows it when it is a link, and otherwise ends the
  // walk there (`finished`).
  int take(std::string name, bool last, bool& finished) {
    if (!last) {
      Fd next = open_file(name, folder_open_flags() | O_NOFOLLOW, 0, walked_.folder.get());
      if (next.valid()) {
        at_ += name + '/';
        return enter(std::move(next));
      }
      // A link refuses O_NOFOLLOW (ELOOP), or O_DIRECTORY where O_PATH
      // opens the link itself (ENOTDIR); it is looked at below.
      if (next.error() == ENOENT && make_missing_)
        return make_folder(std::move(name));
      if (next.error() != ELOOP && next.error() != ENOTDIR)
        return next.error();
    }
    struct stat info {};
    if (::fstatat(walked_.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      finished = true;
      if (last && errno == ENOENT) {
        walked_.name = std::move(name);
        return 0;
      }
      return errno;
    }
    if (S_ISLNK(info.st_mode))
      return follow(std::move(name), info, last);
    finished = true;
    if (!last)
      return make_missing_ && pending_.empty() ? EEXIST : ENOTDIR;
    if (trust_.kept_way && (S_ISDIR(info.st_mode) ? !kept_by(info, trust_.user)
                                                  : others_may_write(info, trust_.user))) {
      walked_.refused_place = at_ + name;
      return EPERM;
    }
    walked_.name = std::move(name);
    return 0;
  }

  // Makes the missing folder `name` in the folder walked so far and takes
  // the name again, to enter what is there now as any folder is entered.
  // Each try counts as a link followed, so that a name made and removed
  // again without end ends the walk (ELOOP).
  // Only a name of the path itself is made, never one that a link's content
  // names: as mkdir, which finds a link leading nowhere taken (EEXIST).
  int make_folder(std::string name) {
    if (!taking_own_)
      return EEXIST;
    if (::mkdirat(walked_.folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return errno;
    ++tries_;
    if (++links_ > kMostLinks)
      return ELOOP;
    put_back(std::move(name));
    return 0;
  }

  // Puts the name just taken back, to be taken again.
  void put_back(std::string name) {
    pending_.push_back(std::move(name));
    if (taking_own_)
      own_names_ = pending_.size();
  }

  // Follows the link `name`, whose state is `link`, the last name of the
  // path when `last`, where no other user could have put it there or moved
  // it there.
  int follow(std::string name, const struct stat& link, bool last) {
    struct stat holder {};
    if (::fstat(walked_.folder.get(), &holder) != 0)
      return errno;
    if (!safe_link(link, holder, trust_.user)) {
      walked_.refused_link = at_ + name;
      return EPERM;
    }
    if (++links_ > kMostLinks)
      return ELOOP;
    int error = 0;
    std::optional<std::string> content = read_judged_link(walked_.folder.get(), name, link, error);
    if (error == EAGAIN) {
      // Judged again. Each try counts as a link followed, so that a name
      // swapped without end ends the walk (ELOOP).
      ++tries_;
      put_back(std::move(name));
      return 0;
    }
    if (!content)
      return error;
    // A link whose size is not its content's is no plain link but one the
    // kernel resolves itself (/proc's links to a process's root or working
    // folder, which lead into its mount namespace): a trusted one is
    // followed by the kernel, where it leads to a folder.
    if (link.st_size == 0 && !last) {
      Fd next = open_file(name, folder_open_flags(), 0, walked_.folder.get());
      if (next.valid()) {
        at_ += name + '/';
        return enter(std::move(next));
      }
    }
    if ((*content)[0] == '/') {
      if (int refused = start(true); refused != 0)
        return refused;
    }
    push_names(*content, pending_);
    return 0;
  }

  Walked& walked_;
  const WalkTrust& trust_;
  // The path walked so far, to name what was refused.
  std::string at_;
  // The names still to walk, the next one at the back.
  std::vector<std::string> pending_;
  // The links followed, with the tries below counted as links; the folders
  // made and the links judged again, which a walk of the same path after
  // this one would not meet again.
  int links_ = 0;
  int tries_ = 0;
  bool all_folders_ = false;
  bool make_missing_ = false;
  // How many names at the front of `pending_` are the walked path's own,
  // not a link's content; whether the name being taken is one of them.
  std::size_t own_names_ = 0;
  bool taking_own_ = true;
  // Where the folders to keep go (keep_folders), the path's own names in
  // all, and the folder walked so far as one to keep.
  std::vector<FolderWalks::Kept>* kept_ = nullptr;
  std::size_t most_kept_ = 0;
  std::size_t own_total_ = 0;
  struct {
    bool valid = false;
    std::size_t names = 0;
    std::string at;
    int links = 0;
  } mark_;
};

}  // namespace

bool usable_path(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

Fd::~Fd() {
  if (fd_ >= 0)
    ::close(fd_);
}

Fd::Fd(Fd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, EBADF)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::exchange(other.error_, EBADF);
  }
  return *this;
}

int Fd::close() {
  int result = ::close(std::exchange(fd_, -1));
  error_ = EBADF;
  return result == 0 ? 0 : errno;
}

Fd open_file(const std::string& path, int flags, mode_t mode, int folder) {
  if (!usable_path(path))
    return Fd(-1, EINVAL);
  int fd;
  do {
    fd = ::openat(folder, path.c_str(), flags | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd, errno);
}

bool group_of_one(gid_t group, uid_t user) {
  // Asked again for every folder of a walk, and the whole user database is
  // read to answer: the last answer is kept.
  static struct {
    bool known = false;
    gid_t group;
    uid_t user;
    bool alone;
  } last;
  if (last.known && last.group == group && last.user == user)
    return last.alone;
  auto answer = [group, user](bool alone) {
    last = {true, group, user, alone};
    return alone;
  };
  const struct passwd* entry = ::getpwuid(user);
  if (entry == nullptr || entry->pw_gid != group)
    return answer(false);
  const std::string name = entry->pw_name;
  const struct group* listed = ::getgrgid(group);
  if (listed == nullptr)
    return answer(false);
  for (char* const* member = listed->gr_mem; *member != nullptr; ++member) {
    if (name != *member)
      return answer(false);
  }
  bool alone = true;
  ::setpwent();
  while (const struct passwd* other = ::getpwent()) {
    if (other->pw_gid == group && other->pw_uid != user) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return answer(alone);
}

bool others_may_write(const struct stat& state, uid_t user) {
  if (state.st_uid != user && state.st_uid != 0)
    return true;
  if ((state.st_mode & S_IWOTH) != 0)
    return true;
  return (state.st_mode & S_IWGRP) != 0 && !group_of_one(state.st_gid, user);
}

bool kept_by(const struct stat& folder, uid_t user) {
  if (folder.st_uid != user && folder.st_uid != 0)
    return false;
  return (folder.st_mode & S_ISVTX) != 0 || !others_may_write(folder, user);
}

int walk_path(const std::string& path, Walked& walked) {
  return walk_path(path, walked, WalkTrust{::geteuid()});
}

int walk_path(const std::string& path, Walked& walked, const WalkTrust& trust) {
  walked = Walked{};
  if (!usable_path(path))
    return EINVAL;
  return Walker(walked, trust).walk(path);
}

int walk_folder(const std::string& path, Walked& walked, bool make_missing) {
  walked = Walked{};
  if (!usable_path(path))
    return EINVAL;
  const WalkTrust trust{::geteuid()};
  Walker walker(walked, trust);
  walker.walk_folders(make_missing);
  return walker.walk(path);
}

int FolderWalks::walk(const std::string& path, bool make_missing, std::string& refused_link) {
  refused_link.clear();
  // The folder reached last, walked again: nothing to take.
  if (reached_ && path == path_)
    return 0;
  reached_ = false;
  path_.clear();
  if (!usable_path(path))
    return EINVAL;
  if (!started_) {
    started_ = true;
    user_ = ::geteuid();
    // Kept folders stay open: only where the limit leaves ample room.
    struct rlimit limit {};
    most_kept_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 256)
                     ? kMostKeptFolders - 1
                     : 0;
  }
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> names;
  push_names(path, names);
  std::reverse(names.begin(), names.end());
  // The first names this path shares with the last one.
  std::size_t shared = 0;
  if (absolute == absolute_) {
    while (shared < names.size() && shared < names_.size() && names[shared] == names_[shared])
      ++shared;
  } else {
    kept_.clear();
  }
  while (!kept_.empty() && kept_.back().names > shared)
    kept_.pop_back();
  names_ = std::move(names);
  absolute_ = absolute;

  Walked walked;
  const WalkTrust trust{user_};
  Walker walker(walked, trust);
  walker.walk_folders(make_missing);
  walker.keep_folders(kept_, most_kept_);
  int error = 0;
  if (kept_.empty()) {
    error = walker.walk(path);
  } else {
    Kept from = std::move(kept_.back());
    kept_.pop_back();
    error = walker.resume(std::move(from), names_);
  }
  // The folder walked to is kept beyond the bound: it is the one the rule
  // works in.
  if (std::optional<Kept> last = walker.take_marked())
    kept_.push_back(std::move(*last));
  refused_link = std::move(walked.refused_link);
  if (error != 0)
    return error;
  reached_ = true;
  path_ = path;
  return 0;
}

std::optional<std::size_t> read_up_to(int fd, char* buffer, std::size_t size, int& error) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t count = ::read(fd, buffer + filled, size - filled);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      error = errno;
      return std::nullopt;
    }
    if (count == 0)
      break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

int read_all(int fd, std::string& text, std::size_t largest, std::size_t size_hint) {
  // The hint only sizes the first read: a file may grow or shrink while it is
  // read, and some report no size at all. Room grows with what was read,
  // within `largest`; one byte more shows that the file is larger.
  text.clear();
  std::size_t length = 0;
  try {
    text.resize(std::min(size_hint, largest) + 1);
    for (;;) {
      if (length == text.size()) {
        if (text.size() > largest)
          return EFBIG;
        text.resize(std::min(text.size() * 2, largest + 1));
      }
      int error = 0;
      std::optional<std::size_t> count =
          read_up_to(fd, text.data() + length, text.size() - length, error);
      if (!count)
        return error;
      length += *count;
      if (length < text.size())
        break;
    }
  } catch (const std::bad_alloc&) {
    text.clear();
    return ENOMEM;
  }
  text.resize(length);
  return 0;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (count == 0)
      return EIO;
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

int lock_file(int fd, FileLock kind, const LockWaitNotice& notice, pid_t& holder) {
  struct flock wanted {};
  wanted.l_type = kind == FileLock::shared ? F_RDLCK : F_WRLCK;
  wanted.l_whence = SEEK_SET;
  wanted.l_start = 0;
  wanted.l_len = 0;  // to the end, however far the file grows
  LockCommands commands = lock_commands();
  // Tried again and again rather than waited for (F_SETLKW): a wait in the
  // kernel ends only with the holder or with a signal, and a timer's signal
  // would be left to whatever else the process does.
  bool told = false;
  for (;;) {
    struct flock lock = wanted;
    if (::fcntl(fd, commands.set, &lock) == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno == ENOLCK)
      return 0;
    if (errno == EINVAL && commands.set != F_SETLK) {
      commands = {F_SETLK, F_GETLK};
      continue;
    }
    if (errno != EAGAIN && errno != EACCES)
      return errno;
    lock = wanted;
    if (::fcntl(fd, commands.get, &lock) != 0)
      return errno == ENOLCK ? 0 : errno;
    if (lock.l_type != F_UNLCK)
      holder = std::max<pid_t>(lock.l_pid, 0);
    // Checked before every try, so that a holder that takes and lets go of
    // the lock without end cannot hold the run past the bound either.
    const auto now = std::chrono::steady_clock::now();
    if (!notice.deadline)
      notice.deadline = now + std::chrono::seconds(kLockWaitSeconds);
    if (now >= *notice.deadline)
      return EAGAIN;
    // Let go in between: tried again at once.
    if (lock.l_type == F_UNLCK)
      continue;
    if (!told && notice.tell)
      notice.tell(holder);
    told = true;
    const struct timespec pause = {0, kLockRetryNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

namespace {

// The signals that end a run from its terminal or its service manager.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals)
    sigaddset(&set, signal);
  return set;
}

// The file that an ending signal removes (note_removed_on_interrupt): read
// by the handler, written only while the signals are blocked. The name's
// room is fixed, since the handler may not allocate.
struct NotedFile {
  volatile std::sig_atomic_t noted = 0;
  int folder = AT_FDCWD;
  char name[PATH_MAX] = {};
};
NotedFile noted_file;
bool handlers_installed = false;

// The handler of the ending signals: async-signal-safe calls only.
extern "C" void remove_noted_and_end(int signal) {
  if (noted_file.noted != 0)
    ::unlinkat(noted_file.folder, noted_file.name, 0);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action ends the run
}

// Installs the handler for each ending signal left at its default action;
// one the run was told to ignore (nohup, a background job) stays ignored.
void install_handlers() {
  if (handlers_installed)
    return;
  handlers_installed = true;
  struct sigaction action {};
  action.sa_handler = remove_noted_and_end;
  action.sa_mask = ending_signals();
  for (int signal : kEndingSignals) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_DFL &&
        (before.sa_flags & SA_SIGINFO) == 0)
      ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

HeldSignals::HeldSignals() {
  const sigset_t held = ending_signals();
  ::sigprocmask(SIG_BLOCK, &held, &before_);
}

HeldSignals::~HeldSignals() {
  ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

bool note_removed_on_interrupt(int folder, const std::string& name) {
  const HeldSignals held;
  if (noted_file.noted != 0 || name.size() >= sizeof noted_file.name || !usable_path(name))
    return false;
  install_handlers();
  std::memcpy(noted_file.name, name.c_str(), name.size() + 1);
  noted_file.folder = folder;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  noted_file.noted = 1;
  return true;
}

void forget_removed_on_interrupt() {
  const HeldSignals held;
  noted_file.noted = 0;
}

bool same_version(const struct stat& before, const struct stat& after) {
  struct timespec changed_before = change_time(before);
  struct timespec changed_after = change_time(after);
  return before.st_size == after.st_size && changed_before.tv_sec == changed_after.tv_sec &&
         changed_before.tv_nsec == changed_after.tv_nsec;
}

namespace {

// Copies `length` bytes from the offset of `in` to the offset of `out`,
// inside the kernel where it can, else through a buffer, where a chunk of
// zeros is skipped (the caller sizes `out`), so that holes the system could
// not show stay holes; stops early where `in` ends. 0 or the error number.
int copy_range(int in, int out, off_t length) {
  if (int error = copy_in_kernel(in, out, length); error != ENOSYS)
    return error;
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(kCopyBufferSize))));
  while (length > 0) {
    int error = 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    std::optional<std::size_t> count = read_up_to(in, buffer.data(), wanted, error);
    if (!count)
      return error;
    if (*count == 0)
      return 0;
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(*count);
    if (std::all_of(buffer.begin(), end, [](char byte) { return byte == 0; })) {
      if (::lseek(out, static_cast<off_t>(*count), SEEK_CUR) < 0)
        return errno;
    } else if (error = write_all(out, std::string_view(buffer.data(), *count)); error != 0) {
      return error;
    }
    length -= static_cast<off_t>(*count);
  }
  return 0;
}

}  // namespace

int copy_contents(int in, int out, off_t size) {
  for (off_t at = 0; at < size;) {
    off_t start = at;
    off_t end = size;
    int error = next_data(in, at, start, end);
    if (error == ENXIO)
      break;
    if (error == ENOSYS) {
      start = at;
      end = size;
    } else if (error != 0) {
      return error;
    }
    end = std::min(end, size);
    if (start >= end)
      break;
    if (::lseek(in, start, SEEK_SET) != start || ::lseek(out, start, SEEK_SET) != start)
      return errno;
    if (error = copy_range(in, out, end - start); error != 0)
      return error;
    at = end;
  }
  return ::ftruncate(out, size) == 0 ? 0 : errno;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

int read_link(const std::string& path, std::string& content, int folder) {
  return read_link_at(folder, path, content);
}

std::optional<std::string> canonical_path(const std::string& path) {
  if (!usable_path(path))
    return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return std::nullopt;
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

bool exists(const std::string& path) {
  struct stat info {};
  return usable_path(path) && ::stat(path.c_str(), &info) == 0;
}

int make_symlink(const std::string& content, const std::string& path, int folder) {
  if (!usable_path(content) || !usable_path(path))
    return EINVAL;
  return ::symlinkat(content.c_str(), folder, path.c_str()) == 0 ? 0 : errno;
}

int make_directory(const std::string& path, mode_t mode) {
  if (!usable_path(path))
    return EINVAL;
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int make_directories(std::string_view path) {
  // ends[k]: where the (k+1)-th component ends; empty components (repeated
  // or trailing "/") make none.
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos)
      slash = path.size();
    if (slash > at)
      ends.push_back(slash);
    at = slash + 1;
  }
  if (ends.empty())
    return 0;
  auto make = [&](std::size_t level) {
    std::string directory(path.substr(0, ends[level]));
    int error = make_directory(directory, 0777);
    return error == 0 || is_directory(directory) ? 0 : error;
  };
  // Climb from the directory itself while its parent is missing, so that a
  // tree that mostly exists costs one call; then create downward.
  std::size_t level = ends.size() - 1;
  for (;;) {
    int error = make(level);
    if (error == 0)
      break;
    if (error != ENOENT || level == 0)
      return error;
    --level;
  }
  for (++level; level < ends.size(); ++level) {
    if (int error = make(level); error != 0)
      return error;
  }
  return 0;
}

int sync_directory(const std::string& path, int folder) {
  Fd directory = open_file(path, O_RDONLY | O_DIRECTORY, 0, folder);
  if (!directory.valid())
    return directory.error();
  return flush_to_disk(directory.get());
}

std::string directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

}  // namespace plim::fs
