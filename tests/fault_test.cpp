// Faults injected end to end through the built binary: a full disk, missing
// permissions, standard output that cannot be written, and many runs on one
// profile at once. Each must end with a clear message and no file lost or
// corrupted. (The file size limit on a save and on a copy, and the read-only
// .plim and unreadable profile on add and list, are tested with the profile
// and apply commands.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim {
namespace {

// A file system mounted by a test, unmounted when the test ends.
struct Unmounted {
  std::string path;
  ~Unmounted() { test::unmount(path); }
};

using test::entries;
using test::exists;
using test::expect_run;
using test::read_file;
using test::RunOptions;
using test::RunResult;
using test::write_file;

// A profile file of `count` rules in the written layout.
std::string many_rules(int count) {
  std::ostringstream text;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      text << '\n';
    text << "[rule-" << 100000 + i << "]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
  }
  return text.str();
}

// A small file system of its own that can be filled up: a 64 KiB tmpfs
// mounted on `disk_`, the working directory of the runs.
class DiskFullTest : public test::PlimTest {
 protected:
  void SetUp() override {
    if (!test::running_as_root())
      GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = dir_ / "disk";
    std::filesystem::create_directories(disk_);
    if (const int error = test::mount_tmpfs(disk_, "size=64k"))
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_)
      test::unmount(disk_);
  }

  // Writes a file of zeros on the disk (or in `directory`) until no byte
  // more fits.
  void fill_disk(const std::string& directory = {}) {
    const std::string filler = (directory.empty() ? disk_ : directory) + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_TRUE(test::os_ok(fd, "open " + filler));
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    int error = errno;
    close(fd);
    ASSERT_EQ(error, ENOSPC) << "writing " << filler << ": " << std::strerror(error);
  }

  RunResult run(std::vector<std::string> args) {
    RunOptions options;
    options.cwd = disk_;
    return plim(std::move(args), options);
  }

  // Makes `text` the profile of a team in `disk`, in a .plim that only root
  // may write, so that a member's save writes it in place: its path.
  std::string team_profile(const std::string& disk, const std::string& text) const {
    std::filesystem::create_directories(disk + "/.plim");
    const std::string profile = disk + "/.plim/default.toml";
    write_file(profile, text);
    chmod(dir_.path().c_str(), 0755);
    chmod(disk.c_str(), 0755);
    EXPECT_EQ(chown(profile.c_str(), 0, 4242), 0);
    chmod(profile.c_str(), 0664);
    return profile;
  }

  // How a member of that team runs plim in `disk`.
  static RunOptions member_in(const std::string& disk) {
    RunOptions member;
    member.cwd = disk;
    member.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--groups=4242"};
    return member;
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(DiskFullTest, SaveKeepsTheOldProfileByteForByte) {
  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(run({"add", name, "s", "d"}).status, 0);
  const std::string before = read_file(disk_ + "/.plim/default.toml");
  fill_disk();

  // A save by rename needs room for a whole new file.
  expect_run(run({"add", "four", "a-longer-source-than-before", "d"}), "Add [four]\n",
             "Profile [default]: Failed to write\n", 1);
  expect_run(run({"del", "one"}), "Delete [one]\n", "Profile [default]: Failed to write\n", 1);
  // A profile that had no file yet gets none, not an empty or partial one.
  expect_run(run({"add", "-p", "other", "r", "s", "d"}), "Add [r]\n",
             "Profile [other]: Failed to write\n", 1);
  EXPECT_EQ(read_file(disk_ + "/.plim/default.toml"), before);
  EXPECT_EQ(entries(disk_ + "/.plim"), std::set<std::string>{"default.toml"});

  // With room again the same command succeeds.
  std::filesystem::remove(disk_ + "/filler");
  expect_run(run({"add", "four", "s", "d"}), "Add [four]\n", "", 0);
  expect_run(run({"list"}), "four\none\nthree\ntwo\n", "", 0);
}

// A team's profile in a .plim that the team may not write is written in
// place; on a full disk a save that needs more room fails before the old
// text changes, and one that needs less still succeeds.
TEST_F(DiskFullTest, ProfileWrittenInPlaceKeepsTheOldTextWhenItCannotGrow) {
  if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is not installed";
  // A text that fills its last block to the byte: any more needs a block.
  const std::string two = "\n[two]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
  const std::string frame = "[one]\nsrc = \"\"\ndst = \"d\"\nmode = \"link\"\n";
  const std::string before = "[one]\nsrc = \"" +
                             std::string(4096 - frame.size() - two.size(), 's') +
                             "\"\ndst = \"d\"\nmode = \"link\"\n" + two;
  ASSERT_EQ(before.size(), 4096u);
  const std::string profile = team_profile(disk_, before);
  fill_disk();
  const RunOptions member = member_in(disk_);

  expect_run(plim({"add", "four", "a-longer-source-than-before", "d"}, member), "Add [four]\n",
             "Profile [default]: Failed to write\n", 1);
  EXPECT_EQ(read_file(profile), before);
  expect_run(plim({"del", "two"}, member), "Delete [two]\n", "", 0);
  expect_run(run({"list"}), "one\n", "", 0);
  EXPECT_EQ(entries(disk_ + "/.plim"), std::set<std::string>{"default.toml"});
}

// On a copy-on-write file system (btrfs) every overwrite takes new room,
// which claiming room for a longer text does not reserve: a save in place on
// a nearly full one could stop part way and find no room to write the old
// text back. A team's profile is saved again and again while the free room
// grows by 16 KiB at a time: every save succeeds or fails leaving the old
// text byte for byte, and the profile always loads.
TEST_F(DiskFullTest, SaveInPlaceOnANearlyFullCopyOnWriteDiskNeverMixes) {
  if (!test::kLinuxCalls)
    GTEST_SKIP() << "the portable build cannot tell a copy-on-write file system, where a save in "
                    "place that fails part way may find no room to write the old text back";
  if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is not installed";
  if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mkfs.btrfs (Debian btrfs-progs) is not installed";
  const std::string image = dir_ / "btrfs.img";
  const std::string cow = dir_ / "cow";
  std::filesystem::create_directories(cow);
  // About the smallest btrfs that mkfs.btrfs makes with its usual layout.
  ASSERT_EQ(truncate((write_file(image, ""), image.c_str()), off_t{120} << 20), 0);
  if (std::system(("mkfs.btrfs -q " + image + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "mkfs.btrfs cannot make a file system here";
  if (std::system(("mount -o loop " + image + " " + cow + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a btrfs image on a loop device here";
  const Unmounted unmount{cow};

  std::string text;
  for (int i = 0; i < 300; ++i)
    text += (i > 0 ? "\n[r" : "[r") + std::to_string(10000 + i) + "]\nsrc = \"" +
            std::string(60, 's') + "\"\ndst = \"d\"\nmode = \"link\"\n";
  const std::string profile = team_profile(cow, text);
  // Room to be freed later, then the disk filled.
  for (int i = 0; i < 16; ++i)
    write_file(cow + "/room-" + std::to_string(i), std::string(16 * 1024, 'r'));
  sync();
  fill_disk(cow);
  sync();
  const RunOptions member = member_in(cow);

  int saved = 0;
  int failed = 0;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    std::filesystem::remove(cow + "/room-" + std::to_string(i));
    sync();
    const std::string before = read_file(profile);
    // A longer text and a shorter one in turn.
    RunResult result = i % 2 == 0
                           ? plim({"add", "-o", "r10000",
                                   std::string(static_cast<std::size_t>(2000 + i), 'y'), "d"},
                                  member)
                           : plim({"del", "r" + std::to_string(10001 + i)}, member);
    if (result.status == 0) {
      ++saved;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(read_file(profile) != before) << "the save changed nothing";
    } else {
      ++failed;
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "Profile [default]: Failed to write\n");
      EXPECT_TRUE(read_file(profile) == before) << "the old text is not whole";
    }
    RunOptions root;
    root.cwd = cow;
    EXPECT_EQ(plim({"list"}, root).status, 0);
  }
  // The disk was full enough to fail saves, and they succeed with room again.
  EXPECT_GT(failed, 0);
  EXPECT_GT(saved, 0);
}

TEST_F(DiskFullTest, CopyLeavesNoPartialTargetAndIsTriedAgain) {
  const std::string content(std::size_t{16} * 1024, 'x');
  write_file(home_ + "/big", content);
  std::filesystem::create_directories(disk_ + "/.plim");
  write_file(disk_ + "/.plim/default.toml",
             "[big]\nsrc = \"~/big\"\ndst = \"out/big\"\nmode = \"copy\"\n");
  fill_disk();

  expect_run(run({"apply"}), "", "Skiped: [big] out/big: No space left on device (os error 28)\n",
             1);
  EXPECT_FALSE(exists(disk_ + "/out/big"));

  std::filesystem::remove(disk_ + "/filler");
  expect_run(run({"apply"}), "Copyto: [big] > out/big\n", "", 0);
  EXPECT_EQ(read_file(disk_ + "/out/big"), content);
}

// Runs as the unprivileged user nobody in a tree it may enter; files that the
// tests make stay root's.
class UnprivilegedTest : public test::PlimTest {
 protected:
  void SetUp() override {
    if (!test::running_as_root())
      GTEST_SKIP() << "needs root to set up files another user owns";
    if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "setpriv is not installed";
    for (const std::string& path : {dir_.path(), home_, work_})
      chmod(path.c_str(), 0777);
  }

  RunResult as_nobody(std::vector<std::string> args) const {
    RunOptions options;
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return plim(std::move(args), options);
  }
};

TEST_F(UnprivilegedTest, ApplyIntoReadOnlyDirectoryCreatesNothing) {
  std::filesystem::create_directories(home_ + "/locked");
  write_file(home_ + "/source", "text");
  chmod((home_ + "/source").c_str(), 0644);
  chmod((home_ + "/locked").c_str(), 0555);
  ASSERT_EQ(plim({"add", "-m", "copy", "c", home_ + "/source", home_ + "/locked/c"}).status, 0);
  ASSERT_EQ(plim({"add", "l", home_ + "/source", home_ + "/locked/l"}).status, 0);
  ASSERT_EQ(plim({"add", "n", home_ + "/source", home_ + "/locked/sub/n"}).status, 0);
  const std::string denied = ": Permission denied (os error 13)\n";

  expect_run(as_nobody({"apply"}), "",
             "Skiped: [c] " + home_ + "/locked/c" + denied +      //
                 "Skiped: [l] " + home_ + "/locked/l" + denied +  //
                 "Skiped: [n] " + home_ + "/locked/sub/n" + denied,
             1);
  EXPECT_TRUE(entries(home_ + "/locked").empty());
}

TEST_F(UnprivilegedTest, UnwritableProfileStoreFailsWithoutTrace) {
  // An unreadable profile stops apply before it places anything.
  write_file(home_ + "/source", "text");
  ASSERT_EQ(plim({"add", "r", home_ + "/source", home_ + "/target"}).status, 0);
  const std::string profile = work_ + "/.plim/default.toml";
  const std::string before = read_file(profile);
  chmod(profile.c_str(), 0);
  expect_run(as_nobody({"apply"}), "", "Profile [default]: Failed to read\n", 1);
  EXPECT_FALSE(exists(home_ + "/target"));

  // A new profile in a read-only .plim is never created.
  chmod(profile.c_str(), 0644);
  chmod((work_ + "/.plim").c_str(), 0555);
  expect_run(as_nobody({"add", "-p", "new", "r", "s", "d"}), "Add [r]\n",
             "Profile [new]: Failed to write\n", 1);
  EXPECT_EQ(entries(work_ + "/.plim"), std::set<std::string>{"default.toml"});
  EXPECT_EQ(read_file(profile), before);

  // Nor is .plim itself in a working directory that may not be written.
  std::filesystem::create_directories(work_ + "/locked");
  chmod((work_ + "/locked").c_str(), 0555);
  RunOptions locked;
  locked.cwd = work_ + "/locked";
  locked.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  expect_run(plim({"add", "r", "s", "d"}, locked), "Add [r]\n",
             "Profile [default]: Failed to write\n", 1);
  EXPECT_TRUE(entries(work_ + "/locked").empty());
}

// As a user who may not write the target's directory, the faults of what
// stands at the target and of the source come before the permission, as
// creating the target by its name reports them.
TEST_F(UnprivilegedTest, TargetAndSourceFaultsComeBeforePermission) {
  std::filesystem::create_directories(home_ + "/locked");
  std::filesystem::create_directories(home_ + "/directory");
  write_file(home_ + "/source", "text");
  chmod((home_ + "/source").c_str(), 0644);
  ASSERT_EQ(symlink((home_ + "/gone").c_str(), (home_ + "/locked/dangling").c_str()), 0);
  chmod((home_ + "/locked").c_str(), 0555);
  const std::string locked = home_ + "/locked/";
  ASSERT_EQ(plim({"add", "-m", "copy", "a", home_ + "/source", locked + "dangling"}).status, 0);
  ASSERT_EQ(plim({"add", "-m", "copy", "b", home_ + "/directory", locked + "new"}).status, 0);
  ASSERT_EQ(plim({"add", "c", home_ + "/source", locked + "dangling"}).status, 0);

  expect_run(as_nobody({"apply"}), "",
             "Skiped: [a] " + locked +
                 "dangling: File exists (os error 17)\n"
                 "Skiped: [b] " +
                 locked +
                 "new: the source path is neither a regular file nor a "
                 "symlink to a regular file\n"
                 "Skiped: [c] " +
                 locked + "dangling: File exists (os error 17)\n",
             1);
  EXPECT_EQ(entries(home_ + "/locked"), std::set<std::string>{"dangling"});
}

class OutputFaultTest : public test::PlimTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(work_ + "/.plim");
    write_file(work_ + "/.plim/default.toml", many_rules(3));
    write_file(work_ + "/.plim/large.toml", many_rules(20000));
  }

  // Runs plim with standard output into a pipe whose reader takes one line and
  // closes it, as `plim ARGS | head -n1` does. SIGPIPE is set to `on_pipe`
  // for plim, as a shell would leave it or as a parent that ignores it would.
  RunResult run_into_closed_pipe(const std::vector<std::string>& args, void (*on_pipe)(int)) const {
    int out[2];
    int err[2];
    EXPECT_EQ(test::make_pipe(out), 0);
    EXPECT_EQ(test::make_pipe(err), 0);
    test::Command command = test::plim_command("plim", args);
    std::vector<char*> pointers;
    pointers.reserve(command.argv.size() + 1);
    for (std::string& arg : command.argv)
      pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, on_pipe);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (chdir(work_.c_str()) != 0)
        _exit(126);
      execvp(command.program.c_str(), pointers.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    RunResult result;
    char byte = 0;
    while (read(out[0], &byte, 1) == 1) {
      result.out += byte;
      if (byte == '\n')
        break;
    }
    close(out[0]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0)
      result.err.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

TEST_F(OutputFaultTest, FullOutputDeviceEndsWithMessageAndFailure) {
  if (!exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full on this machine";
  RunOptions full;
  full.stdout_path = "/dev/full";
  const std::string message = "Error: Failed to write to standard output\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"list", "-p", "large"},
                                               {"show", "rule-100001"},
                                               {"--help"},
                                               {"add", "--help"}}) {
    SCOPED_TRACE(args.front());
    expect_run(plim(args, full), "", message, 1);
  }
  // The command's own failure comes first; output that was never written
  // adds nothing.
  expect_run(plim({"show", "missing"}, full), "", "Rule [missing]: Not found\n", 1);
  // A change is saved whole even when its progress line is lost; the status
  // tells that something failed.
  expect_run(plim({"add", "new", "s", "d"}, full), "", message, 1);
  expect_run(plim({"list"}), "new\nrule-100000\nrule-100001\nrule-100002\n", "", 0);
}

TEST_F(OutputFaultTest, ClosedPipeEndsQuietly) {
  // A shell leaves SIGPIPE at its default: plim ends by the signal, as other
  // filters do, and writes nothing on standard error.
  RunResult result = run_into_closed_pipe({"list", "-p", "large"}, SIG_DFL);
  expect_run(result, "rule-100000\n", "", 128 + SIGPIPE);
  // A parent that ignores SIGPIPE passes that on: the write then fails with
  // EPIPE, which is reported like any failed write.
  result = run_into_closed_pipe({"list", "-p", "large"}, SIG_IGN);
  expect_run(result, "rule-100000\n", "Error: Failed to write to standard output\n", 1);
}

class ConcurrencyTest : public test::PlimTest {};

// All the lock waits of one run share one bound: a holder that lets go of
// its write lock after 3 seconds, but keeps a read lock, lets an add load
// the profile and then keeps it from saving in place (the profile has a
// second hard link). The add gives up 5 seconds after it started, not 5
// seconds after its save began to wait, and says once that it waits.
TEST_F(ConcurrencyTest, LoadAndSaveShareOneBound) {
  const std::string profile = work_ + "/.plim/default.toml";
  std::filesystem::create_directories(work_ + "/.plim");
  write_file(profile, "[r]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n");
  ASSERT_EQ(link(profile.c_str(), (work_ + "/other.toml").c_str()), 0);
  int ready[2];
  ASSERT_EQ(test::make_pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(profile.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "x", 1) != 1)
      _exit(1);
    sleep(3);
    lock.l_type = F_RDLCK;
    if (fcntl(fd, F_SETLK, &lock) != 0)
      _exit(1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = plim({"add", "x", "s", "d"});
  const auto waited = std::chrono::steady_clock::now() - start;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  expect_run(result, "Add [x]\n",
             "Profile [default]: Waiting up to 5 seconds for process " + std::to_string(holder) +
                 ", which holds it\nProfile [default]: Failed to write\n",
             1);
  EXPECT_LT(waited, std::chrono::milliseconds(6500));
}

TEST_F(ConcurrencyTest, ManyAddsAtOnceLeaveALoadableProfile) {
  if (test::kEmulated)
    GTEST_SKIP() << "qemu-user can hang when a process that runs threads forks";
  constexpr int kRuns = 50;
  std::vector<std::future<RunResult>> runs;
  runs.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return plim({"add", "rule-" + std::to_string(i), "s" + std::to_string(i), "d"});
    }));
  }
  std::set<std::string> added;
  for (int i = 0; i < kRuns; ++i) {
    RunResult result = runs[static_cast<std::size_t>(i)].get();
    // Every run loads a whole file and saves a whole file; none fails.
    expect_run(result, "Add [rule-" + std::to_string(i) + "]\n", "", 0);
    added.insert("rule-" + std::to_string(i));
  }

  // Some additions may be lost to a later save that did not see them, but
  // the file is always one whole save: it loads, and holds only added rules.
  RunResult listed = plim({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  std::istringstream names(listed.out);
  int count = 0;
  for (std::string name; std::getline(names, name); ++count)
    EXPECT_EQ(added.count(name), 1U) << name;
  EXPECT_GE(count, 1);
  EXPECT_EQ(entries(work_ + "/.plim"), std::set<std::string>{"default.toml"});
}

// The sanitizers reserve far more address space than a small limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs are stopped at every system call in turn, by SIGKILL and by an
// injected EIO, through strace; whatever the point, no file is lost or left
// half written, and the next run finishes the work.
class InterruptedRunTest : public test::PlimTest {
 protected:
  void SetUp() override {
    if (std::string why = test::why_strace_cannot_trace(); !why.empty())
      GTEST_SKIP() << why;
    write_file(home_ + "/big", std::string(300 * 1024, 'b'));
    ASSERT_EQ(chmod((home_ + "/big").c_str(), 0750), 0);
    write_file(home_ + "/small", "small");
    std::filesystem::create_directories(work_ + "/.plim");
    write_file(work_ + "/.plim/default.toml",
               "[a]\nsrc = \"~/big\"\ndst = \"~/out/big\"\nmode = \"copy\"\n\n"
               "[b]\nsrc = \"~/small\"\ndst = \"~/out/small\"\nmode = \"link\"\n");
  }

  // The lines strace (with `flags`) writes for a run of `args`, one a
  // system call.
  std::vector<std::string> trace(const std::vector<std::string>& args,
                                 const std::vector<std::string>& flags = {}) const {
    const std::string path = dir_ / "trace";
    RunOptions options;
    options.wrapper = {"strace", "-o", path};
    options.wrapper.insert(options.wrapper.end(), flags.begin(), flags.end());
    plim(args, options);
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // Which call of `call` in a run of `args` is the first whose trace line
  // holds `marker`, counting from 1; 0 when none does.
  int which_call(const std::vector<std::string>& args, const std::string& call,
                 const std::string& marker) const {
    int calls = 0;
    for (const std::string& line : trace(args)) {
      if (line.rfind(call + "(", 0) == 0 && ++calls > 0 && line.find(marker) != std::string::npos)
        return calls;
    }
    return 0;
  }

  // Which openat of a run of `args` makes the unnamed file (O_TMPFILE); 0
  // when none does.
  int unnamed_open(const std::vector<std::string>& args) const {
    return which_call(args, "openat", "O_TMPFILE");
  }

  // Each system call that a run of `args` makes, with how often it is made
  // (the start of the process and its end left out).
  std::map<std::string, int> system_calls(const std::vector<std::string>& args) const {
    std::map<std::string, int> calls;
    for (const std::string& line : trace(args)) {
      std::string::size_type paren = line.find('(');
      if (paren != std::string::npos && line.compare(0, 3, "+++") != 0 &&
          line.compare(0, 3, "---") != 0)
        ++calls[line.substr(0, paren)];
    }
    calls.erase("execve");
    calls.erase("exit_group");
    return calls;
  }

  // What each call is stopped with: SIGKILL anywhere; an error only where
  // the kernel can give it (brk, for one, never fails with an error code).
  // Memory that runs out is tested with a limit instead (MemoryLimitTest):
  // a failed mmap in the loader crashes it before the program runs.
  static std::vector<std::string> injections(const std::string& call) {
    static const std::set<std::string> file_calls = {
        "openat",     "openat2",   "read",       "pread64",
        "write",      "close",     "fsync",      "copy_file_range",
        "linkat",     "mkdir",     "symlink",    "readlink",
        "readlinkat", "rename",    "renameat",   "renameat2",
        "unlink",     "unlinkat",  "fchmod",     "fchown",
        "access",     "faccessat", "faccessat2", "newfstatat",
        "fstat",      "statx"};
    std::vector<std::string> ways = {"signal=KILL"};
    if (file_calls.count(call) != 0)
      ways.emplace_back("error=EIO");
    return ways;
  }

  // Runs `args` under strace with `injection` (such as "signal=KILL") at the
  // `when`-th call of `call`.
  RunResult stopped(const std::vector<std::string>& args, const std::string& call, int when,
                    const std::string& injection) const {
    RunOptions options;
    options.wrapper = {"strace", "-o", "/dev/null", "-e",
                       "inject=" + call + ":" + injection + ":when=" + std::to_string(when)};
    return plim(args, options);
  }

  // What a run may have left in ~/out: nothing, or the whole copy with its
  // bits and the right link, and nothing else; but for a temporary file
  // (kTempFileName) when `temp_files_allowed`.
  void expect_placed_whole(const std::string& context, bool temp_files_allowed = false) const {
    const std::string out = home_ + "/out";
    if (!exists(out))
      return;
    for (const std::string& name : entries(out)) {
      std::string path = out + "/" + name;
      struct stat info {};
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      if (name == "big") {
        EXPECT_TRUE(S_ISREG(info.st_mode)) << context;
        EXPECT_EQ(info.st_mode & 07777, 0750u) << context;
        EXPECT_EQ(read_file(path), read_file(home_ + "/big")) << context;
      } else if (name == "small") {
        char content[256];
        ssize_t length = readlink(path.c_str(), content, sizeof content);
        EXPECT_EQ(std::string(content, static_cast<std::size_t>(std::max<ssize_t>(length, 0))),
                  home_ + "/small")
            << context;
      } else if (!temp_files_allowed || name.rfind(".plim-", 0) != 0) {
        ADD_FAILURE() << context << ": left " << name;
      }
    }
  }
};

TEST_F(InterruptedRunTest, ApplyStoppedAnywhereLeavesOnlyWholeFiles) {
  for (const auto& [call, count] : system_calls({"apply"})) {
    for (int when = 1; when <= count; ++when) {
      for (const std::string& injection : injections(call)) {
        const std::string context = call + " #" + std::to_string(when) + " " + injection;
        std::filesystem::remove_all(home_ + "/out");
        RunResult result = stopped({"apply"}, call, when, injection);
        // Killed, or a failure that ends the run normally; never a crash.
        EXPECT_TRUE(result.status == 0 || result.status == 1 || result.status == 127 ||
                    result.status == 128 + SIGKILL)
            << context << ": status " << result.status << "\n"
            << result.err;
        // Without unnamed files (the portable build), a copy is written
        // under a temporary name first and linked to its own: a kill, or a
        // failed removal of the temporary name, can leave that name behind;
        // the target's name holds the whole copy or nothing.
        const bool temp_files_allowed =
            !test::kLinuxCalls &&
            (result.status == 128 + SIGKILL || call == "unlink" || call == "unlinkat");
        expect_placed_whole(context, temp_files_allowed);
        RunResult again = plim({"apply"});
        EXPECT_EQ(again.status, 0) << context << "\n" << again.err;
        expect_placed_whole(context, temp_files_allowed);
        if (HasFailure())
          return;
      }
    }
  }
}

// Where the file system refuses unnamed files, a named temporary file takes
// their place, renamed without replacing anything, or linked where that is
// refused too; where hard links are refused as well, the file is created by
// its own name, exclusively: the one way a kill can leave a partial file, so
// the last. The calls that name the copy (linkat of an O_TMPFILE file,
// renameat2) are those of the Linux build.
// The portable build has neither unnamed files nor renaming without
// replacing: there a copy is linked, or created by name where links are
// refused.
TEST_F(InterruptedRunTest, CopyFallsBackWhereTheFileSystemRefusesAWay) {
  const std::string no_links = "link,linkat:error=EPERM";
  struct Case {
    std::vector<std::string> refused;
    std::string named_by;  // the call that gives the copy its name
  };
  std::vector<Case> cases = {{{}, "linkat"}, {{no_links}, "openat"}};
  if (test::kLinuxCalls) {
    const int unnamed = unnamed_open({"apply"});
    ASSERT_GT(unnamed, 0);
    const std::string no_unnamed = "openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed);
    const std::string no_replace = "renameat2:error=EINVAL";
    cases = {
        {{no_unnamed}, "renameat2"},
        {{no_unnamed, no_replace}, "linkat"},
        {{no_unnamed, no_replace, no_links}, "openat"},
        {{no_replace, no_links}, "openat"},
    };
  }
  const std::string trace_path = dir_ / "trace";
  // What the handler may call: musl raises a signal by tkill, glibc by tgkill.
  // The copy is named through its folder's descriptor; the source, also
  // "big", is only opened for reading.
  const std::string copy = ", \"big\"";
  for (const Case& c : cases) {
    std::string context;
    RunOptions options;
    options.wrapper = {"strace", "-o", trace_path};
    for (const std::string& injection : c.refused) {
      options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + injection});
      context += injection + " ";
    }
    SCOPED_TRACE(context);
    std::filesystem::remove_all(home_ + "/out");
    expect_run(plim({"apply"}, options),
               "Copyto: [a] > " + home_ + "/out/big\nLinkto: [b] > " + home_ + "/out/small\n", "",
               0);
    expect_placed_whole(context);
    EXPECT_EQ(entries(home_ + "/out"), (std::set<std::string>{"big", "small"}));
    std::string named_by;
    std::ifstream in(trace_path);
    for (std::string line; named_by.empty() && std::getline(in, line);) {
      const std::string call = line.substr(0, line.find('('));
      if (line.find(copy) != std::string::npos && line.find(" = -1 ") == std::string::npos &&
          (call != "openat" || line.find("O_CREAT") != std::string::npos) && call != "newfstatat" &&
          call != "fstatat64")
        named_by = call;
    }
    EXPECT_EQ(named_by, c.named_by);
  }
}

// A run that copied flushes each directory that received a copy once, after
// the copies into it, as it goes on to another directory or ends, so that
// their names survive a power loss; a run that copied nothing flushes
// nothing.
TEST_F(InterruptedRunTest, ApplyFlushesEachDirectoryThatReceivedACopyOnce) {
  write_file(work_ + "/.plim/default.toml",
             "[a]\nsrc = \"~/big\"\ndst = \"~/out/big\"\nmode = \"copy\"\n\n"
             "[b]\nsrc = \"~/small\"\ndst = \"~/out/small\"\nmode = \"copy\"\n\n"
             "[c]\nsrc = \"~/small\"\ndst = \"~/other/small\"\nmode = \"copy\"\n\n"
             "[d]\nsrc = \"~/small\"\ndst = \"~/other/link\"\nmode = \"link\"\n");
  // The paths of the files and directories flushed, in order.
  auto flushed = [this] {
    const std::string path = dir_ / "flushes";
    RunOptions options;
    options.wrapper = {"strace", "-y", "-e", "trace=fsync", "-o", path};
    EXPECT_EQ(plim({"apply"}, options).status, 0);
    std::vector<std::string> paths;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      std::string::size_type open = line.find('<');
      std::string::size_type close = line.find('>', open);
      if (line.rfind("fsync(", 0) == 0 && open != std::string::npos && close != std::string::npos)
        paths.push_back(line.substr(open + 1, close - open - 1));
    }
    return paths;
  };
  std::vector<std::string> first = flushed();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2], home_ + "/out") << "after both copies into it, before the next one";
  EXPECT_EQ(first[4], home_ + "/other");
  EXPECT_EQ(flushed(), std::vector<std::string>{}) << "the second run copies nothing";
}

// An older kernel, or a container's seccomp filter, refuses the newer calls,
// some with ENOSYS and some with EPERM: apply and save then give the same
// lines, statuses and files through the portable ways. These are the calls
// of the Linux build; the portable build makes none of them.
TEST_F(InterruptedRunTest, RefusedLinuxCallsGiveTheSameResults) {
  if (!test::kLinuxCalls)
    GTEST_SKIP() << "the portable build makes none of these calls";
  const std::string profile = work_ + "/.plim/default.toml";
  // A second name keeps the profile from being replaced: it is written in
  // place, where room is claimed first.
  ASSERT_EQ(link(profile.c_str(), (dir_ / "profile-link").c_str()), 0);
  const std::string original = read_file(profile);
  const int unnamed = unnamed_open({"apply"});
  ASSERT_GT(unnamed, 0);
  const std::string unnamed_call = "openat:when=" + std::to_string(unnamed);
  const std::string trace_path = dir_ / "trace";
  // What the handler may call: musl raises a signal by tkill, glibc by tgkill.

  // A refusal injected into the runs of apply, of the saves or of both.
  struct Refusal {
    std::string injection;  // "CALL[:when=N]:error=E" for strace's -e inject=
    bool into_apply;
    bool into_saves;
  };
  // What apply and then two saves print and leave, run with `refusals`;
  // `made` tells whether each refusal was met by a call.
  auto outcome = [&](const std::vector<Refusal>& refusals, bool& made) {
    std::filesystem::remove_all(home_ + "/out");
    write_file(profile, original);
    std::string calls;  // the trace lines of every run
    std::ostringstream seen;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"apply"}, {"add", "c", "s", "d"}, {"del", "a"}}) {
      RunOptions options;
      options.wrapper = {"strace", "-o", trace_path};
      for (const Refusal& refusal : refusals) {
        if (args[0] == "apply" ? refusal.into_apply : refusal.into_saves)
          options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + refusal.injection});
      }
      RunResult result = plim(args, options);
      seen << args[0] << ": " << result.status << "\n" << result.out << result.err;
      calls += read_file(trace_path);
    }
    for (const std::string& name : entries(home_ + "/out")) {
      const std::string path = home_ + "/out/" + name;
      struct stat info {};
      EXPECT_EQ(lstat(path.c_str(), &info), 0);
      seen << name << " " << std::oct << info.st_mode << std::dec << " "
           << (S_ISREG(info.st_mode) ? read_file(path) == read_file(home_ + "/big") : false)
           << "\n";
    }
    seen << read_file(profile) << read_file(dir_ / "profile-link");
    made = true;
    for (const Refusal& refusal : refusals) {
      const std::string& injection = refusal.injection;
      const std::string call = injection.substr(0, injection.find(':'));
      const std::string error = injection.substr(injection.find("error=") + 6);
      std::istringstream lines(calls);
      bool met = false;
      for (std::string line; !met && std::getline(lines, line);)
        met = line.rfind(call + "(", 0) == 0 &&
              line.find("= -1 " + error + " ") != std::string::npos &&
              line.find("(INJECTED)") != std::string::npos;
      made = made && met;
    }
    return seen.str();
  };

  // A lease refused for any reason but a writer leaves the copy to its check
  // of size and change time: the file of another user (EACCES), a file
  // system or kernel without leases (EINVAL).
  std::filesystem::remove_all(home_ + "/out");
  const int lease = which_call({"apply"}, "fcntl", "F_SETLEASE");
  ASSERT_GT(lease, 0);
  const std::string lease_call = "fcntl:when=" + std::to_string(lease);
  std::vector<std::vector<Refusal>> cases = {
      {{lease_call + ":error=EACCES", true, false}},
      {{lease_call + ":error=EINVAL", true, false}},
      // A kernel without unnamed files takes O_TMPFILE for the O_DIRECTORY
      // it holds.
      {{unnamed_call + ":error=EISDIR", true, false}},
  };
  for (const std::string error : {"ENOSYS", "EPERM"}) {
    for (std::vector<Refusal>& refusals : std::vector<std::vector<Refusal>>{
             {{"openat2:error=" + error, true, true}},
             {{"copy_file_range:error=" + error, true, true}},
             {{unnamed_call + ":error=" + error, true, false}},
             // Reached where unnamed files are refused.
             {{unnamed_call + ":error=EOPNOTSUPP", true, false},
              {"renameat2:error=" + error, true, true}},
             {{"fallocate:error=" + error, true, true}},
             {{lease_call + ":error=" + error, true, false}},
         })
      cases.push_back(std::move(refusals));
  }
  // A file system that keeps no locks (NFS without a lock manager) answers
  // every lock with ENOLCK: the loads and the saves in place go on without
  // them. The lock is the same code in the portable build.
  cases.push_back({{"fcntl:error=ENOLCK", true, true}});
  // A kernel before Linux 3.15 refuses locks of the open file description
  // (EINVAL): the first lock of each run takes a POSIX lock instead.
  cases.push_back({{"fcntl:when=1:error=EINVAL", true, true}});

  bool made = false;
  const std::string expected = outcome({}, made);
  for (const std::vector<Refusal>& refusals : cases) {
    SCOPED_TRACE(refusals.back().injection);
    EXPECT_EQ(outcome(refusals, made), expected);
    EXPECT_TRUE(made) << "the call was not made, or not refused";
  }
}

TEST_F(InterruptedRunTest, SaveStoppedAnywhereKeepsOneWholeProfile) {
  const std::string profile = work_ + "/.plim/default.toml";
  const std::string before = read_file(profile);
  ASSERT_EQ(plim({"add", "c", "s", "d"}).status, 0);
  const std::string after = read_file(profile);
  for (const auto& [call, count] : system_calls({"del", "c"})) {
    for (int when = 1; when <= count; ++when) {
      for (const std::string& injection : injections(call)) {
        const std::string context = call + " #" + std::to_string(when) + " " + injection;
        write_file(profile, after);
        RunResult result = stopped({"del", "c"}, call, when, injection);
        std::string now = read_file(profile);
        EXPECT_TRUE(now == before || now == after) << context;
        // A failed save removes its temporary file; only a kill, between
        // creating it and renaming it, can leave one, under a name that is
        // no profile's.
        for (const std::string& name : entries(work_ + "/.plim")) {
          if (name == "default.toml")
            continue;
          EXPECT_EQ(result.status, 128 + SIGKILL) << context << ": left " << name;
          EXPECT_EQ(name.rfind(".plim-", 0), 0u) << context << ": left " << name;
          std::filesystem::remove(work_ + "/.plim/" + name);
        }
        if (HasFailure())
          return;
      }
    }
  }
}

// The signals that end a run from its terminal or its service manager end
// it at once, at any step of a save or a copy, however long the copy: the
// run makes no call after the signal but its handler's, which removes the
// temporary file, or the copy being made under its own name, so that
// nothing is left behind. They wait only for a step that must end whole: a
// rename, and a save in place (the profile has a second hard link) from
// its first changed byte until the file is whole. A save's line is out
// before the save commits, even into a pipe.
TEST_F(InterruptedRunTest, SignalsEndTheRunAndLeaveNoPart) {
  const std::string profile = work_ + "/.plim/default.toml";
  ASSERT_EQ(plim({"add", "c", "s", "d"}).status, 0);
  const std::string before = read_file(profile);
  ASSERT_EQ(plim({"del", "c"}).status, 0);
  const std::string after = read_file(profile);
  const std::vector<std::string> del = {"del", "c"};
  const std::vector<std::string> apply = {"apply"};
  // The ways of naming a copy that the file system may refuse: without
  // unnamed files (and without renaming that never replaces) a copy is
  // written under a temporary name and linked; without hard links too, it
  // is made under its own name. The portable build has only those two.
  std::vector<std::string> linked_name;
  std::vector<std::string> by_name = {"link,linkat:error=EPERM"};
  if (test::kLinuxCalls) {
    const int unnamed = unnamed_open(apply);
    ASSERT_GT(unnamed, 0);
    linked_name = {"openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed),
                   "renameat2:error=EINVAL"};
    by_name.insert(by_name.begin(), linked_name.begin(), linked_name.end());
  }
  const std::string copy_call = test::kLinuxCalls ? "copy_file_range" : "write";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool linked_profile;  // a second hard link: the save writes in place
    std::vector<std::string> refused;
    std::string call;    // the signal comes at the first call whose name starts so
    std::string marker;  // and whose line (strace -y) holds this
    bool waits;          // whether the step ends whole before the run does
  };
  const std::vector<Case> cases = {
      {"save by rename, flushing the temporary file", del, false, {}, "fsync", ".plim-", false},
      {"save by rename, renaming", del, false, {}, "rename", "default.toml", true},
      {"save in place, the temporary file's owner", del, true, {}, "fchown", ".plim-", false},
      {"save in place, cutting the file", del, true, {}, "ftruncate", "default.toml", true},
      {"copy by a linked name", apply, false, linked_name, copy_call, ".plim-", false},
      {"copy under its own name", apply, false, by_name, copy_call, "/out/big>", false},
  };
  const std::string trace_path = dir_ / "trace";
  // What the handler may call: musl raises a signal by tkill, glibc by tgkill.
  const std::set<std::string> handler_calls = {
      "unlinkat", "rt_sigaction", "rt_sigprocmask", "gettid", "getpid", "tgkill", "tkill"};
  for (const Case& c : cases) {
    // The run as strace shows it, with the refusals.
    auto traced = [&](const std::string& signal_at) {
      RunOptions options;
      options.wrapper = {"strace", "-y", "-o", trace_path};
      for (const std::string& refusal : c.refused)
        options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + refusal});
      if (!signal_at.empty())
        options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + signal_at});
      std::filesystem::remove_all(home_ + "/out");
      std::filesystem::remove(work_ + "/other.toml");
      write_file(profile, before);
      if (c.linked_profile) {
        EXPECT_EQ(link(profile.c_str(), (work_ + "/other.toml").c_str()), 0);
      }
      RunResult result = plim(c.args, options);
      std::vector<std::string> lines;
      std::ifstream in(trace_path);
      for (std::string line; std::getline(in, line);)
        lines.push_back(line);
      return std::make_pair(result, lines);
    };
    // Which call, and which of its kind, the signal is to come at.
    std::string call;
    int when = 0;
    std::map<std::string, int> seen;
    for (const std::string& line : traced("").second) {
      const std::string name = line.substr(0, line.find('('));
      ++seen[name];
      if (name.rfind(c.call, 0) == 0 && line.find(c.marker) != std::string::npos) {
        call = name;
        when = seen[name];
        break;
      }
    }
    ASSERT_GT(when, 0) << c.name << ": no such call";
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      const std::string context = std::string(c.name) + ", signal " + std::to_string(signal);
      SCOPED_TRACE(context);
      const auto [result, lines] =
          traced(call + ":signal=" + std::to_string(signal) + ":when=" + std::to_string(when));
      EXPECT_EQ(result.status, 128 + signal);
      EXPECT_EQ(result.out, c.args == del ? "Delete [c]\n" : "");
      EXPECT_EQ(read_file(profile), c.waits ? after : before);
      EXPECT_EQ(entries(work_ + "/.plim"), std::set<std::string>{"default.toml"});
      if (exists(home_ + "/out")) {
        EXPECT_EQ(entries(home_ + "/out"), std::set<std::string>{});
      }
      if (!c.waits) {
        auto at = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("--- ", 0) == 0; });
        ASSERT_NE(at, lines.end()) << "no signal";
        for (++at; at != lines.end(); ++at) {
          const std::string name = at->substr(0, at->find('('));
          EXPECT_TRUE(at->rfind("--- ", 0) == 0 || at->rfind("+++ ", 0) == 0 ||
                      handler_calls.count(name) != 0)
              << "after the signal: " << *at;
        }
      }
      if (HasFailure())
        return;
    }
  }
}

// A copy whose length another user decides (a member's 32 GiB sparse file,
// read through in the portable build, which cannot skip holes) ends within
// a second of Ctrl-C and leaves nothing in the target's folder.
using LongCopyTest = test::PlimTest;

TEST_F(LongCopyTest, CtrlCEndsALongCopyAtOnce) {
  if (test::kLinuxCalls)
    GTEST_SKIP() << "this build copies a sparse file's holes in no time; the interrupted-run "
                    "table stops its copies part way";
  const std::string source = home_ + "/big";
  { std::ofstream(source).close(); }
  ASSERT_EQ(truncate(source.c_str(), off_t{32} << 30), 0);
  std::filesystem::create_directories(work_ + "/.plim");
  write_file(work_ + "/.plim/default.toml",
             "[a]\nsrc = \"~/big\"\ndst = \"~/out/big\"\nmode = \"copy\"\n");
  test::Command command = test::plim_command("plim", {"apply"});
  std::vector<char*> pointers;
  for (std::string& arg : command.argv)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    setenv("HOME", home_.c_str(), 1);
    if (chdir(work_.c_str()) != 0)
      _exit(126);
    execvp(command.program.c_str(), pointers.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Once the copy has begun.
  const std::string out = home_ + "/out";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!exists(out) || entries(out).empty()) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
  EXPECT_EQ(entries(out), std::set<std::string>{});
}

// A save in place of a longer text claims its room first; a run killed right
// after the claim, at the write of the new text, leaves the old text as it
// was: the Linux build claims the room without changing the file's size. The
// portable build claims it by writing the new text's tail past the old end,
// which such a kill leaves after the old text.
TEST_F(InterruptedRunTest, KillRightAfterTheClaimLeavesTheOldText) {
  const std::string profile = work_ + "/.plim/default.toml";
  ASSERT_EQ(link(profile.c_str(), (work_ + "/other.toml").c_str()), 0);
  const std::string before = read_file(profile);
  const std::vector<std::string> args = {"add", "c", std::string(100, 's'), "d"};
  ASSERT_EQ(plim(args).status, 0);
  const std::string longer = read_file(profile);
  write_file(profile, before);
  // The write after the claim: after fallocate in the Linux build, after the
  // flush of the tail in the portable one.
  int writes = 0;
  int write_after_claim = 0;
  bool claimed = false;
  for (const std::string& line : trace(args)) {
    if (line.rfind(test::kLinuxCalls ? "fallocate(" : "fsync(", 0) == 0)
      claimed = true;
    if (line.rfind("write(", 0) == 0 && ++writes > 0 && claimed && write_after_claim == 0)
      write_after_claim = writes;
  }
  ASSERT_GT(write_after_claim, 0);
  write_file(profile, before);
  EXPECT_EQ(stopped(args, "write", write_after_claim, "signal=KILL").status, 128 + SIGKILL);
  const std::string left = read_file(profile);
  if (test::kLinuxCalls)
    EXPECT_EQ(left, before);
  else
    EXPECT_EQ(left, before + longer.substr(before.size()));
}

// A save by rename flushes the new file, renames it, then flushes the
// directory, so that a power loss right after it leaves the old profile or
// the new one; a late write error (NFS and quotas report at close) fails the
// save and leaves the old profile; for a new profile and an existing one.
TEST_F(InterruptedRunTest, SaveByRenameIsFlushedAndSeesLateErrors) {
  const std::string plim_dir = std::filesystem::canonical(work_ + "/.plim").string();
  for (const std::string name : {"new", "default"}) {
    SCOPED_TRACE(name);
    const std::string profile = plim_dir + "/" + name + ".toml";
    const std::vector<std::string> args = {"add", "-p", name, "x", "s", "d"};
    const std::set<std::string> before_entries = entries(plim_dir);
    const std::string before = exists(profile) ? read_file(profile) : "";

    // Which close is the temporary file's, and the order of the flushes.
    int close_of_temp = 0;
    int closes = 0;
    std::vector<std::string> order;
    for (const std::string& line : trace(args, {"-y"})) {
      const std::string::size_type open = line.find('<');
      const std::string file =
          open == std::string::npos ? "" : line.substr(open + 1, line.find('>', open) - open - 1);
      const bool temp = file.rfind(plim_dir + "/.plim-", 0) == 0;
      if (line.rfind("close(", 0) == 0 && ++closes > 0 && temp)
        close_of_temp = closes;
      if (line.rfind("fsync(", 0) == 0)
        order.push_back(temp ? "fsync temporary file" : "fsync " + file);
      if (line.rfind("rename", 0) == 0)
        order.emplace_back("rename");
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"fsync temporary file", "rename", "fsync " + plim_dir}));
    ASSERT_GT(close_of_temp, 0);
    if (name == "new")
      std::filesystem::remove(profile);
    else
      write_file(profile, before);

    expect_run(stopped(args, "close", close_of_temp, "error=EIO"), "Add [x]\n",
               "Profile [" + name + "]: Failed to write\n", 1);
    EXPECT_EQ(entries(plim_dir), before_entries);
    if (name != "new") {
      EXPECT_EQ(read_file(profile), before);
    }
  }
}

// A source written while it is copied (a checkout switching branches) fails
// its rule, and the part copied is gone; the other rules are placed. The
// Linux build sees the writer open the file (its lease on it is broken), or
// the size grow once the lease is let go; the portable build sees the source
// change all through its quiet time.
TEST_F(InterruptedRunTest, SourceWrittenDuringTheCopyFailsItsRule) {
  const std::string source = home_ + "/big";
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 2000; ++i) {
      int fd = open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || write(fd, "x", 1) != 1)
        _exit(1);
      close(fd);
      usleep(5000);
    }
    _exit(0);
  }
  // The copy takes half a second: its bits are set late.
  RunOptions slow;
  slow.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=fchmod:delay_enter=500000"};
  RunResult result = plim({"apply"}, slow);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  const std::string skipped = "Skiped: [a] " + home_ + "/out/big: ";
  EXPECT_TRUE(result.err == skipped + "the source is being written\n" ||
              result.err == skipped + "the source changed while it was copied\n")
      << result.err;
  expect_run({result.out, "", result.status}, "Linkto: [b] > " + home_ + "/out/small\n", "", 1);
  EXPECT_EQ(entries(home_ + "/out"), std::set<std::string>{"small"});
}

// A source that another process holds open for writing, as a checkout or an
// editor does while it writes, is not copied where the system can tell:
// where plim may take a lease on it (its user's own file, or any as root).
class SourceBeingWrittenTest : public test::PlimTest {
 protected:
  void SetUp() override {
    source_ = home_ + "/source";
    copy_ = home_ + "/out/copy";
    write_file(source_, content_);
    ASSERT_TRUE(test::os_ok(chmod(source_.c_str(), 0644), "chmod " + source_));
    std::filesystem::create_directories(work_ + "/.plim");
    write_file(work_ + "/.plim/default.toml",
               "[a]\nsrc = \"~/source\"\ndst = \"~/out/copy\"\nmode = \"copy\"\n");
  }

  // What one apply may give: the whole copy, placed, or a failed rule that
  // leaves no target. Whether the rule failed.
  bool expect_whole_copy_or_none(const RunResult& result) const {
    if (result.status == 0) {
      EXPECT_EQ(result.out, "Copyto: [a] > " + copy_ + "\n");
      EXPECT_EQ(read_file(copy_), content_) << "a copy of a part of the source was placed";
      return false;
    }
    const std::string skipped = "Skiped: [a] " + copy_ + ": ";
    EXPECT_TRUE(result.err == skipped + "the source is being written\n" ||
                result.err == skipped + "the source changed while it was copied\n")
        << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(copy_));
    return true;
  }

  // Sets `options` for a run that can take no lease on a file of root's:
  // as nobody in the Linux build (which may take one on the user's own
  // file, and as root on any). Why not, where it cannot.
  std::string why_no_run_without_lease(RunOptions& options) const {
    if (!test::kLinuxCalls)
      return "";
    if (!test::running_as_root() || std::system("command -v setpriv >/dev/null 2>&1") != 0)
      return "the Linux build takes a lease on the user's own file: another user's needs root "
             "and setpriv";
    for (const std::string& path : {dir_.path(), home_, work_}) {
      if (chmod(path.c_str(), 0777) != 0)
        return "cannot open " + path + " to nobody";
    }
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    return "";
  }

  // Why a run that holds a lease cannot be slowed at one call here.
  static std::string why_no_slowed_lease() {
    if (!test::kLinuxCalls)
      return "the portable build takes no lease";
    return test::why_strace_cannot_trace();
  }

  // A run whose every `call` waits `microseconds` first.
  static RunOptions slowed(const std::string& call, int microseconds) {
    RunOptions options;
    options.wrapper = {"strace", "-o", "/dev/null", "-e",
                       "inject=" + call + ":delay_enter=" + std::to_string(microseconds)};
    return options;
  }

  const std::string content_ = std::string(64 * 1024, 'c');
  std::string source_;
  std::string copy_;
};

// Held open for writing by another process, while nothing is written: the
// Linux build refuses the copy of its user's own file, and copies another
// user's file, on which it may take no lease, as the portable build copies
// both: there only a change of size or change time tells.
TEST_F(SourceBeingWrittenTest, FileOpenForWritingIsNotCopied) {
  struct Case {
    const char* name;
    bool as_another_user;  // run as nobody, the source root's
    bool refused;
  };
  const Case cases[] = {
      {"the user's own file", false, test::kLinuxCalls},
      {"another user's file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ + "/out");
    RunOptions options;
    if (c.as_another_user) {
      if (!test::running_as_root() || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        std::cout << "[ SKIPPED  ] " << c.name << ": needs root and setpriv\n";
        continue;
      }
      for (const std::string& path : {dir_.path(), home_, work_})
        ASSERT_TRUE(test::os_ok(chmod(path.c_str(), 0777), "chmod " + path));
      options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const int writer = open(source_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(test::os_ok(writer, "open " + source_));
    RunResult result = plim({"apply"}, options);
    close(writer);
    if (c.refused) {
      expect_run(result, "", "Skiped: [a] " + copy_ + ": the source is being written\n", 1);
      EXPECT_FALSE(exists(copy_));
    } else {
      expect_run(result, "Copyto: [a] > " + copy_ + "\n", "", 0);
      EXPECT_EQ(read_file(copy_), content_);
    }
  }
  // Once the writer is gone, the copy is placed (by root, from a working
  // folder that no one else may write again).
  std::filesystem::remove_all(home_ + "/out");
  ASSERT_TRUE(test::os_ok(chmod(work_.c_str(), 0755), "chmod " + work_));
  expect_run(plim({"apply"}), "Copyto: [a] > " + copy_ + "\n", "", 0);
}

// A writer that pauses between writes, as a checkout does, changes neither
// size nor change time while it pauses; a copy made then is a part of the
// file. Runs of apply while such a writer rewrites the source again and
// again never place a part: each gives the whole file or fails its rule.
TEST_F(SourceBeingWrittenTest, WriterThatPausesNeverGivesAPartialCopy) {
  if (!test::kLinuxCalls)
    GTEST_SKIP() << "the portable build takes no lease: its quiet time is tested with a writer "
                    "that rests (QuietTimeWhereNoLeaseCanBeTaken)";
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const std::string_view text(content_);
    for (;;) {
      int fd = open(source_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || write(fd, text.data(), 4096) != 4096)
        _exit(1);
      usleep(3000);
      const std::string_view rest = text.substr(4096);
      if (write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size()))
        _exit(1);
      close(fd);
      usleep(1000);
    }
  }
  int failed = 0;
  for (int run = 0; run < 200 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(home_ + "/out");
    failed += expect_whole_copy_or_none(plim({"apply"})) ? 1 : 0;
  }
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed";
  EXPECT_GT(failed, 0) << "no run met the writer";
}

// Where no lease can be taken (another user's file; any file in the
// portable build), a source is copied only once it has held still for a
// quiet time: a writer that turns the file into its other version in two
// writes 20 ms apart, and rests between versions, never gives a mix of
// both, and each apply waits at most a few tenths of a second for the rest.
TEST_F(SourceBeingWrittenTest, QuietTimeWhereNoLeaseCanBeTaken) {
  RunOptions options;
  if (std::string why = why_no_run_without_lease(options); !why.empty())
    GTEST_SKIP() << why;
  const std::string versions[] = {content_, std::string(content_.size(), 'd')};
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int round = 1;; ++round) {
      const std::string& text = versions[round % 2];
      int fd = open(source_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || write(fd, text.data(), 4096) != 4096)
        _exit(1);
      usleep(20000);
      if (write(fd, text.data() + 4096, text.size() - 4096) !=
          static_cast<ssize_t>(text.size() - 4096))
        _exit(1);
      close(fd);
      usleep(400000);
    }
  }
  int copied = 0;
  for (int run = 0; run < 30 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(home_ + "/out");
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = plim({"apply"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (result.status == 0) {
      const std::string copy = read_file(copy_);
      EXPECT_TRUE(copy == versions[0] || copy == versions[1]) << "a mix of two versions was placed";
      ++copied;
    } else {
      EXPECT_EQ(result.err, "Skiped: [a] " + copy_ + ": the source changed while it was copied\n");
    }
  }
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed";
  EXPECT_GT(copied, 0) << "no run waited for the writer to rest";
}

// The lease on a copy's source is let go right after the copy is checked:
// a program that opens the source for writing while the copy is flushed
// (strace holds the flush two seconds) does not wait for it.
// A file system that keeps whole seconds of change time (ext4 with 128-byte
// inodes, loop-mounted) may show a change made just now as up to a second
// old: a source written right before apply waits about two seconds more.
TEST_F(SourceBeingWrittenTest, WholeSecondChangeTimesWaitLonger) {
  RunOptions options;
  if (std::string why = why_no_run_without_lease(options); !why.empty())
    GTEST_SKIP() << why;
  if (!test::running_as_root())
    GTEST_SKIP() << "mounting a file system needs root";
  const std::string image = dir_ / "coarse.img";
  const std::string disk = dir_ / "coarse";
  std::filesystem::create_directories(disk);
  if (std::system(
          ("truncate -s 16M " + image + " && mkfs.ext4 -q -F -I 128 " + image + " >/dev/null 2>&1")
              .c_str()) != 0)
    GTEST_SKIP() << "mkfs.ext4 cannot make a file system here";
  if (std::system(("mount -o loop " + image + " " + disk + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a loop device here (losetup, or no loop devices)";
  const Unmounted unmount{disk};
  ASSERT_EQ(chmod(disk.c_str(), 0777), 0);
  const std::string source = disk + "/source";
  write_file(work_ + "/.plim/default.toml",
             "[a]\nsrc = \"" + source + "\"\ndst = \"~/out/copy\"\nmode = \"copy\"\n");
  write_file(source, content_);
  struct stat info {};
  ASSERT_EQ(stat(source.c_str(), &info), 0);
  if (test::change_time_of(info).tv_nsec != 0)
    GTEST_SKIP() << "this kernel keeps fractions of a second here";
  const auto start = std::chrono::steady_clock::now();
  expect_run(plim({"apply"}, options), "Copyto: [a] > " + copy_ + "\n", "", 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_GT(took, 1100);
  EXPECT_LT(took, 3000);
}

// Sources that never hold still share one bound of waiting, about five
// seconds for the whole run, not five for each.
TEST_F(SourceBeingWrittenTest, SourcesThatNeverHoldStillShareOneBound) {
  RunOptions options;
  if (std::string why = why_no_run_without_lease(options); !why.empty())
    GTEST_SKIP() << why;
  std::string profile;
  std::string expected_err;
  for (const std::string name : {"a", "b", "c"}) {
    write_file(home_ + "/" + name, content_);
    profile += "[" + name + "]\nsrc = \"~/" + name + "\"\ndst = \"~/out/" + name +
               "\"\nmode = \"copy\"\n\n";
    expected_err +=
        "Skiped: [" + name + "] " + home_ + "/out/" + name + ": the source is being written\n";
  }
  write_file(work_ + "/.plim/default.toml", profile);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (;;) {
      for (const std::string name : {"a", "b", "c"}) {
        int fd = open((home_ + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "x", 1) != 1)
          _exit(1);
        close(fd);
      }
      usleep(50000);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  RunResult result = plim({"apply"}, options);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed";
  expect_run(result, "", expected_err, 1);
  EXPECT_LT(took, 7000);
}

TEST_F(SourceBeingWrittenTest, LeaseIsLetGoBeforeTheFlush) {
  if (std::string why = why_no_slowed_lease(); !why.empty())
    GTEST_SKIP() << why;
  std::future<RunResult> run =
      std::async(std::launch::async, [&] { return plim({"apply"}, slowed("fsync", 2000000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto start = std::chrono::steady_clock::now();
  const int writer = open(source_.c_str(), O_WRONLY | O_CLOEXEC);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(test::os_ok(writer, "open " + source_));
  close(writer);
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  // Opened after the copy, the source has changed no byte.
  expect_run(run.get(), "Copyto: [a] > " + copy_ + "\n", "", 0);
  EXPECT_EQ(read_file(copy_), content_);
}

// A writer that opens the source while it is copied breaks the copy's
// lease (its open waits until the lease is let go): the rule fails as the
// source being written, though no byte and no change time changed.
TEST_F(SourceBeingWrittenTest, LeaseBrokenDuringTheCopyFailsTheRule) {
  if (std::string why = why_no_slowed_lease(); !why.empty())
    GTEST_SKIP() << why;
  std::future<RunResult> run = std::async(
      std::launch::async, [&] { return plim({"apply"}, slowed("copy_file_range", 2000000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const int writer = open(source_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(test::os_ok(writer, "open " + source_));
  close(writer);
  expect_run(run.get(), "", "Skiped: [a] " + copy_ + ": the source is being written\n", 1);
  EXPECT_FALSE(exists(copy_));
}

// Memory that runs out ends the run with one line and status 1 (or, below
// what the program needs to start at all, with the loader's own failure),
// never an abort, and changes no file.
class MemoryLimitTest : public test::PlimTest {};

TEST_F(MemoryLimitTest, LimitsEndRunsCleanly) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  if (!test::plim_emulator().empty())
    GTEST_SKIP() << "the emulator reserves more address space than the limits allow";
  std::filesystem::create_directories(work_ + "/.plim");
  const std::string profile = work_ + "/.plim/default.toml";
  write_file(profile, many_rules(100000));
  const std::string before = read_file(profile);
  std::set<std::string> outcomes;
  for (long megabytes = 4; megabytes <= 96; megabytes += 4) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"show", "rule-150000"}, {"add", "new", "s", "d"}}) {
      RunOptions limited;
      limited.memory_limit = megabytes << 20;
      RunResult result = plim(args, limited);
      const std::string context = std::to_string(megabytes) + " MiB " + args[0];
      std::string now = read_file(profile);
      if (args[0] == "add" && result.status == 0) {
        ASSERT_NE(now, before) << context;
        write_file(profile, before);
        now = before;
      }
      EXPECT_EQ(now, before) << context;
      EXPECT_TRUE(result.status == 0 || result.status == 1 || result.status == 127)
          << context << ": status " << result.status;
      if (result.status == 1) {
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << context;
        outcomes.insert(result.err);
      }
      EXPECT_EQ(entries(work_ + "/.plim"), std::set<std::string>{"default.toml"}) << context;
    }
  }
  // The limits reach both the read and the rest of the work.
  EXPECT_EQ(outcomes.count("Error: Out of memory\n"), 1u);
}

}  // namespace
}  // namespace plim
