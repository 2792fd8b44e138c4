// Shared test fixtures: a scoped temporary directory and a runner for the
// built binary.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plim::test {

// Whether plim is built with the Linux calls (fs_linux.cpp) or with POSIX
// calls alone (the portable configuration). A test of a Linux-only path says
// so with this and, in the portable build, checks the portable way instead
// or skips with the reason.
constexpr bool kLinuxCalls = PLIM_LINUX_CALLS;

// The emulator that runs the binary under test in a cross-build (qemu-user),
// as one command line; empty when it runs natively. Under an emulator,
// strace sees the emulator's calls and not plim's, and plim shares the
// emulator's address space: the tests that need either skip.
constexpr const char kEmulator[] = PLIM_TEST_EMULATOR;
constexpr bool kEmulated = sizeof kEmulator > 1;

// The emulator that runs the binary under test, as one command line: the
// environment variable PLIM_TEST_EMULATOR where it is set (to run a binary
// built for another processor, such as an arm64 release binary, from a
// native test build), else kEmulator; empty when plim runs natively.
const std::string& plim_emulator();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away. Throws std::runtime_error naming the path and the
// system's reason when it cannot be made.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Makes `path` the working directory until the object goes away; throws
// std::runtime_error naming the path and the system's reason when it cannot.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& path);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// For the set-up calls of a test, which return -1 and set errno when they
// fail: success, or a failure that names `what` (the call and its path) and
// the system's reason, as in
// ASSERT_TRUE(os_ok(mkdir(path.c_str(), 0755), "mkdir " + path)).
::testing::AssertionResult os_ok(int result, const std::string& what);

// Reads a whole file; fails the current test, naming the path and the
// system's reason, when it cannot.
std::string read_file(const std::string& path);
// Writes a whole file (created or truncated), creating no directories; fails
// the current test, naming the path and the system's reason, when it cannot.
void write_file(const std::string& path, const std::string& content);
// The names of the entries of `directory`, sorted; none when it cannot be read.
std::set<std::string> entries(const std::string& directory);
// Whether something (even a dangling link) exists at `path`.
bool exists(const std::string& path);

enum class HomeMode { set, empty, unset };

struct RunOptions {
  std::vector<std::string> args;  // arguments after argv[0]
  std::string argv0 = "plim";     // the first element of the vector
  bool no_argv = false;           // run with an empty argument vector
  std::string cwd;                // working directory; required
  HomeMode home_mode = HomeMode::set;
  std::string home;              // HOME when home_mode is set
  std::vector<std::string> env;  // more "NAME=value" entries
  // Runs the binary through this command (e.g. setpriv ..., looked up in
  // PATH), which is given the binary's path and then the arguments; argv0 is
  // not used then.
  std::vector<std::string> wrapper;
  long file_size_limit = -1;   // RLIMIT_FSIZE in bytes (SIGXFSZ at its default)
  long memory_limit = -1;      // RLIMIT_AS in bytes
  long open_files_limit = -1;  // RLIMIT_NOFILE
  std::string stdout_path;     // send standard output to this file instead
  // Send standard output, or standard error, to a terminal of its own (a
  // pseudo-terminal in raw mode, which changes no byte) instead of a pipe.
  bool out_on_terminal = false;
  bool err_on_terminal = false;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Runs the built plim with `options` and collects its output and status.
RunResult run_plim(const RunOptions& options);

// Expects exactly this output and exit status.
void expect_run(const RunResult& result, const std::string& out, const std::string& err,
                int status);

// A fixture for end-to-end runs: a fresh tree with a home directory and a
// working directory, and plim run there with that HOME.
class PlimTest : public ::testing::Test {
 protected:
  PlimTest();

  // Runs plim with `args`; options left empty default to work_ and home_.
  RunResult plim(std::vector<std::string> args, RunOptions options = {}) const;

  ScopedTempDir dir_;
  std::string home_;
  std::string work_;
};

// The path of the binary under test: the built one, or the one that the
// environment variable PLIM_TEST_BINARY names (a package's, installed), on
// which the end-to-end tests then run.
std::string plim_binary();

// How to run the binary under test with `argv0` and `args`: the program to
// execute and its argument vector, through the emulator in a cross-build.
struct Command {
  std::string program;
  std::vector<std::string> argv;
};
Command plim_command(const std::string& argv0, const std::vector<std::string>& args);

// A child process that holds an advisory lock of `type` (F_RDLCK, F_WRLCK)
// on the whole file at `path` (fcntl, as any program may take one) until the
// object goes away, run as `user` in `groups` when `user` is set (the test
// must be root then), else as the test process is.
class LockHolder {
 public:
  LockHolder(const std::string& path, short type, std::optional<uid_t> user = std::nullopt,
             const std::vector<gid_t>& groups = {});
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the lock is held; false when the child could not take it.
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Whether the test process runs as root (permission tests drop privileges).
bool running_as_root();

// Why strace cannot watch or stop plim's system calls here (not installed,
// not allowed to trace, a sanitizing build, or plim runs under an emulator,
// whose calls strace would see instead); empty when it can.
std::string why_strace_cannot_trace();

// A pipe whose two ends close on exec (pipe2 with O_CLOEXEC where the
// system has it, as Linux does; pipe and fcntl on macOS). 0, or -1 with
// errno set.
int make_pipe(int fds[2]);

// The change time field of `state`, to read or to set: st_ctim, or
// st_ctimespec on macOS.
struct timespec& change_time_of(struct stat& state);
const struct timespec& change_time_of(const struct stat& state);

// The steps of tests that only Linux can take, in one place: elsewhere each
// fails with ENOSYS, and the tests that need them skip with the reason.
// Each gives 0 or an error number.
// A tmpfs mounted at `path`, with the mount options `options`.
int mount_tmpfs(const std::string& path, const std::string& options);
// `path` unmounted, lazily where it is busy.
int unmount(const std::string& path);
// This process in a mount namespace of its own, whose mounts stay there.
int private_mount_namespace();
// The file or folder `from` shown at `to` too (a bind mount).
int bind_mount(const std::string& from, const std::string& to);
// This process with the user and group `id`, its saved user ID root's, so
// that it may become root again (setresuid, which macOS lacks).
int become_keeping_root(uid_t id);

// The POSIX access ACL of the file at `path` as Linux stores it (the
// extended attribute system.posix_acl_access); empty for none, and on
// systems that keep ACLs otherwise.
std::string access_acl(const std::string& path);

}  // namespace plim::test
