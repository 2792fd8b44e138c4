/*
 * Gives the tests scratch directories, file helpers and thin wrappers over system calls, and runs
 * plim as a child process whose output and exit status they compare. A run passes through
 * plim_command, which builds the program and argument vector with or without an emulator, and then
 * run_plim, which prepares environment and descriptors, forks, executes, drains both streams and
 * waits. LockHolder forks another kind of child, one that keeps a file lock for as long as it
 * lives. The mount and identity helpers near the end return zero or an errno value, and ENOSYS off
 * Linux.
 */
#include "test_util.h"
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#endif

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

// The environment, which the C library declares on Linux alone.
extern char** environ;

namespace plim::test {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/plim-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer;
  // the directory's real name is read back from it.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a directory only on the next increment, so adding the permissions here
    // comes in time for the descent. Links are skipped because permissions() follows them and
    // would change a target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedChdir::ScopedChdir(const std::string& path) {
  old_ = std::filesystem::current_path().string();
  if (chdir(path.c_str()) != 0)
    throw std::runtime_error("chdir " + path + ": " + std::strerror(errno));
}

ScopedChdir::~ScopedChdir() {
  // A destructor should not throw, and going on would leave later tests in the wrong directory.
  if (chdir(old_.c_str()) != 0)
    std::abort();
}

::testing::AssertionResult os_ok(int result, const std::string& what) {
  // Saved first, since building the message below may itself change errno.
  const int error = errno;
  if (result != -1)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": " << std::strerror(error);
}

// The streams leave errno as the failed open, write or close set it.
std::string read_file(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  const int error = errno;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  // After a failed open the caller still gets a string, an empty one.
  EXPECT_TRUE(in.good()) << "cannot read " << path << ": " << std::strerror(error);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only at that point, as on a full disk, is
  // seen by the check below.
  out.close();
  const int error = errno;
  ASSERT_FALSE(out.fail()) << "cannot write " << path << ": " << std::strerror(error);
}

// Lists one level only, without descending. A directory that cannot be opened gives an empty set
// instead of an exception, so a missing one looks the same as an empty one.
std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    names.insert(entry.path().filename().string());
  return names;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any failure reads
// as absence, including a parent directory that may not be searched.
bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void expect_run(const RunResult& result, const std::string& out, const std::string& err,
                int status) {
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.status, status);
}

// Both paths are derived from dir_, which must therefore be constructed before them.
PlimTest::PlimTest() : home_(dir_ / "home"), work_(dir_ / "work") {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
}

// Works on its own copy of the options: args replaces whatever they held, and an empty cwd or home
// falls back to the fixture's directories. The home filled in here reaches the child only under
// HomeMode::set.
RunResult PlimTest::plim(std::vector<std::string> args, RunOptions options) const {
  options.args = std::move(args);
  if (options.cwd.empty())
    options.cwd = work_;
  if (options.home.empty())
    options.home = home_;
  return run_plim(options);
}

// Read from the environment once and kept for the whole process. A variable that is set but empty
// counts, and turns the emulator off, whereas plim_binary ignores an empty override.
const std::string& plim_emulator() {
  static const std::string emulator = [] {
    const char* other = std::getenv("PLIM_TEST_EMULATOR");
    return std::string(other != nullptr ? other : kEmulator);
  }();
  return emulator;
}

std::string plim_binary() {
  // Another build's binary, such as the one a package installed.
  if (const char* other = std::getenv("PLIM_TEST_BINARY"); other != nullptr && *other != '\0')
    return other;
  if (!kEmulated)
    return PLIM_BINARY;
  // The emulator opens the binary as whatever user a test runs plim as, who
  // may not reach a build in a private folder (the kernel, which runs a
  // native binary, checks that while still privileged): a copy that anyone
  // may run, made once, removed when the tests end.
  static const std::string copy = [] {
    char folder[] = "/tmp/plim-emulated-XXXXXX";
    // mkdtemp makes the folder for its owner alone, so it has to be opened for other users to
    // reach the copy.
    if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0)
      throw std::runtime_error("cannot make a folder for the binary");
    const std::string path = std::string(folder) + "/plim";
    std::filesystem::copy_file(PLIM_BINARY, path);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    // The handler captures nothing, so what it needs must be static. Since to_remove is
    // constructed before atexit is called, the handler runs before it is destroyed.
    static const std::string to_remove = folder;
    static const pid_t owner = getpid();
    std::atexit([] {
      if (getpid() == owner)  // not a forked child that ends by exit()
        std::filesystem::remove_all(to_remove);
    });
    return path;
  }();
  return copy;
}

bool running_as_root() {
  return geteuid() == 0;
}

// An empty string means that strace can be used; otherwise the text is the reason it cannot.
std::string why_strace_cannot_trace() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "LeakSanitizer does not work under ptrace, and the sanitizers' own start-up calls "
         "would be traced and stopped too";
#endif
  if (!plim_emulator().empty())
    return "strace would see the emulator's system calls, not plim's";
  // Traces a real command, which catches both a missing strace and a system that refuses tracing.
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
    return "strace is not installed or may not trace here";
  return "";
}

namespace {

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged
// while it is used. The closing null is what the exec functions require.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both streams side by side until each has ended, and closes the descriptors itself. Reading
// one to its end before the other could hang: the child would block on the full pipe nobody reads.
// poll skips negative descriptors, which is how a finished or absent stream is left out.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  if (out_fd < 0)
    fds[0].fd = -1;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Reached at end of file and on a read error, such as the EIO of a terminal whose other
        // side is closed. An interrupted read is simply tried again after the next poll.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

namespace {

// The words of the emulator's command line; none for a native build.
std::vector<std::string> emulator_words() {
  // Splits at whitespace and knows no quoting: "emu -a b" gives three words.
  std::vector<std::string> words;
  std::istringstream line(plim_emulator());
  for (std::string word; line >> word;)
    words.push_back(word);
  return words;
}

}  // namespace

// A native run gives argv0 followed by args. With the emulator "emu -a", argv0 "plim" and args
// {"x"}, the vector is emu, -a, -0, plim, the binary's path, x, and the program to execute is emu.
Command plim_command(const std::string& argv0, const std::vector<std::string>& args) {
  Command command{plim_binary(), {argv0}};
  if (!plim_emulator().empty()) {
    // The emulator is told the first element of the vector (qemu's -0).
    command.argv = emulator_words();
    command.program = command.argv.front();
    command.argv.insert(command.argv.end(), {"-0", argv0, plim_binary()});
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

RunResult run_plim(const RunOptions& options) {
  Command command = plim_command(options.argv0, options.args);
  if (!options.wrapper.empty()) {
    // The wrapper is given the binary's path, through the emulator.
    command.program = options.wrapper.front();
    // The wrapper {"strace", "-o", "f"} with args {"x"} gives strace, -o, f, the binary's path, x
    // on a native build. Neither argv0 nor no_argv has an effect here.
    command.argv = options.wrapper;
    std::vector<std::string> emulator = emulator_words();
    command.argv.insert(command.argv.end(), emulator.begin(), emulator.end());
    command.argv.push_back(plim_binary());
    command.argv.insert(command.argv.end(), options.args.begin(), options.args.end());
  } else if (options.no_argv) {
    // Leaves only the closing null that c_strings adds, so the program is started with an empty
    // vector.
    command.argv.clear();
  }
  std::vector<std::string> env;
  // SUDO_UID changes what a run as root applies: a test run through sudo
  // gives none, and sets it where it asks for it.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "HOME=", 5) != 0 && std::strncmp(*entry, "SUDO_UID=", 9) != 0)
      env.emplace_back(*entry);
  }
  // The inherited HOME was dropped above, so in a mode other than these two the child has none
  // unless options.env supplies it.
  if (options.home_mode == HomeMode::set)
    env.push_back("HOME=" + options.home);
  if (options.home_mode == HomeMode::empty)
    env.emplace_back("HOME=");
  env.insert(env.end(), options.env.begin(), options.env.end());

  // Built once both vectors are complete, since a later insertion could move the strings, and
  // before the fork, so the child need not allocate for them.
  std::vector<char*> argv_c = c_strings(command.argv);
  std::vector<char*> env_c = c_strings(env);

  int out_pipe[2];
  int err_pipe[2];
  // These ends close on exec, while the copies dup2 makes in the child do not. The run thus holds
  // only its standard descriptors, and no stray writing end delays the end of the stream.
  if (make_pipe(out_pipe) != 0 || make_pipe(err_pipe) != 0)
    throw std::runtime_error("pipe failed");
  // A terminal in place of a pipe: its main side is read as the pipe's
  // reading end would be, and it ends (EIO) once the run has closed the
  // other side.
  auto on_terminal = [](int(&ends)[2]) {
    int main_side = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (main_side < 0 || grantpt(main_side) != 0 || unlockpt(main_side) != 0)
      throw std::runtime_error("no pseudo-terminal");
    int other_side = open(ptsname(main_side), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (other_side < 0 || tcgetattr(other_side, &raw) != 0)
      throw std::runtime_error("no pseudo-terminal");
    // Raw mode keeps the terminal from altering the output, for instance by turning a newline into
    // carriage return and newline.
    cfmakeraw(&raw);
    tcsetattr(other_side, TCSANOW, &raw);
    close(ends[0]);
    close(ends[1]);
    ends[0] = main_side;
    ends[1] = other_side;
  };
  if (options.out_on_terminal)
    on_terminal(out_pipe);
  if (options.err_on_terminal)
    on_terminal(err_pipe);

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // From here the child leaves through exec or _exit, so it never runs the parent's exit
    // handlers or flushes its buffered output a second time. Status 126 reports failed preparation
    // and 127 a failed exec.
    if (options.stdout_path.empty()) {
      dup2(out_pipe[1], STDOUT_FILENO);
    } else {
      // Opened before the chdir below, so a relative path is resolved against the test's
      // directory, not options.cwd. The output then goes to the file and result.out stays empty.
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0)
        _exit(126);
      dup2(fd, STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
      dup2(null_fd, STDIN_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(126);
    // As a shell leaves it: plim must cope with the signal at its default.
    signal(SIGXFSZ, SIG_DFL);
    // A negative value leaves the inherited limit alone. Others set the soft and hard limit
    // together, so an unprivileged run cannot raise it again.
    auto limit = [](int resource, long value) {
      if (value < 0)
        return;
      rlimit both{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      setrlimit(resource, &both);
    };
    limit(RLIMIT_FSIZE, options.file_size_limit);
    limit(RLIMIT_NOFILE, options.open_files_limit);
    limit(RLIMIT_AS, options.memory_limit);
#ifdef __linux__
    execvpe(command.program.c_str(), argv_c.data(), env_c.data());
#else
    // execvp takes no environment, so the child replaces its own copy of environ; the parent's is
    // untouched.
    environ = env_c.data();
    execvp(command.program.c_str(), argv_c.data());
#endif
    _exit(127);
  }
  // While the parent kept a writing end open, drain would never see the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  // Must come before waitpid: a child with more output than a pipe holds would wait for a reader
  // and never exit.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status))
    result.status = WEXITSTATUS(wait_status);
  // Follows the shell's convention: a run killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(wait_status))
    result.status = 128 + WTERMSIG(wait_status);
  return result;
}

namespace {
// setgroups with the groups of `groups`: its count is a size_t on Linux and
// an int on macOS.
int set_groups(const std::vector<gid_t>& groups) {
#ifdef __APPLE__
  return setgroups(static_cast<int>(groups.size()), groups.data());
#else
  return setgroups(groups.size(), groups.data());
#endif
}
}  // namespace

// Takes the lock in a separate process, because fcntl locks belong to a process and never conflict
// with its own. The constructor returns only after the child has reported success or ended.
LockHolder::LockHolder(const std::string& path, short type, std::optional<uid_t> user,
                       const std::vector<gid_t>& groups) {
  int ready[2];
  if (make_pipe(ready) != 0)
    return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // Groups and group id change first, as after setuid the process no longer has the right to do
    // so. The user's number serves as the group id too.
    if (user && (set_groups(groups) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
      _exit(1);
    // fcntl wants a descriptor open for reading for a read lock and for writing for a write lock.
    const int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
    // The zeroed start and length, with SEEK_SET, cover the whole file however far it grows.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait: if another process holds a conflicting lock, the child exits without
    // writing its byte.
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "x", 1) != 1)
      _exit(1);
    for (;;)
      pause();
  }
  // With the parent's writing end closed, the read below returns 0 if the child dies early,
  // instead of blocking.
  close(ready[1]);
  char byte = 0;
  held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
}

LockHolder::~LockHolder() {
  // The check matters after a failed fork: kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the child, so the process is gone and its lock released by the time the destructor
    // returns.
    waitpid(pid_, nullptr, 0);
  }
}

// Returns 0, or -1 with errno set. Both ends close on exec; without pipe2 the flag is set in a
// second step, so a fork in another thread could slip in between.
int make_pipe(int fds[2]) {
#ifdef __linux__
  return pipe2(fds, O_CLOEXEC);
#else
  if (pipe(fds) != 0)
    return -1;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      // close may overwrite errno, and the caller should see why fcntl failed.
      const int error = errno;
      close(fds[0]);
      close(fds[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
#endif
}

struct timespec& change_time_of(struct stat& state) {
#ifdef __APPLE__
  return state.st_ctimespec;
#else
  return state.st_ctim;
#endif
}

const struct timespec& change_time_of(const struct stat& state) {
  // The cast lets both overloads share one platform choice; nothing is written, and the result is
  // const again.
  return change_time_of(const_cast<struct stat&>(state));
}

#ifdef __linux__
int mount_tmpfs(const std::string& path, const std::string& options) {
  return mount("tmpfs", path.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) == 0
             ? 0
             : errno;
}

int unmount(const std::string& path) {
  // A busy mount is detached lazily: it leaves the tree at once and is cleaned up when its last
  // user is done.
  if (umount(path.c_str()) == 0 || umount2(path.c_str(), MNT_DETACH) == 0)
    return 0;
  return errno;
}

int private_mount_namespace() {
  // unshare comes first, so that only the new namespace's mounts are made private. Without the
  // second step, mounts made here could propagate back to the original namespace where "/" is
  // shared. The calling process itself is moved.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno;
  return 0;
}

int bind_mount(const std::string& from, const std::string& to) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : errno;
}

int become_keeping_root(uid_t id) {
  // Only the saved user id stays 0, which lets the process switch its effective id back to root
  // later. The groups are changed while it is still privileged.
  if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, 0) != 0)
    return errno;
  return 0;
}

std::string access_acl(const std::string& path) {
  std::string value(256, '\0');
  ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  // A failed call returns -1, which max turns into 0. A file without an access ACL, or with one
  // larger than the buffer, therefore gives an empty string; otherwise the result is the
  // attribute's raw bytes.
  value.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  return value;
}
#else
int mount_tmpfs(const std::string&, const std::string&) {
  return ENOSYS;
}
int unmount(const std::string&) {
  return ENOSYS;
}
int private_mount_namespace() {
  return ENOSYS;
}
int bind_mount(const std::string&, const std::string&) {
  return ENOSYS;
}
int become_keeping_root(uid_t) {
  return ENOSYS;
}
std::string access_acl(const std::string&) {
  return "";
}
#endif

}  // namespace plim::test
