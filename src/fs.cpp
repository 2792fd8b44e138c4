#include "fs.h"

#include <fcntl.h>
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

// The pause between two tries of a lock that another process holds: short
// beside the wait's bound, long enough to cost nothing while it waits.
constexpr long kLockRetryNanoseconds = 10'000'000;

bool is_directory(const std::string& path) {
  struct stat info {};
  return usable_path(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
  // Not reached: the default action ends the run.
  // cppcheck-suppress unreachableCode
  ::_exit(128 + signal);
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
