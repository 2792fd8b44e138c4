// A profile that a team shares: saved by its owner or by another member, it
// keeps what the others rely on (owner, group, bits, ACL, other hard links),
// two saves at once never mix, and a save written in place never tears.
// Every run is an ordinary user's, through setpriv: two members of one team.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim {
namespace {

using test::entries;
using test::expect_run;
using test::read_file;
using test::RunOptions;
using test::RunResult;
using test::write_file;

constexpr uid_t kRoot = 0;
constexpr uid_t kOwner = 54321;   // owns the profile
constexpr uid_t kMember = 54322;  // another member of the team
constexpr uid_t kReader = 54323;  // may only read the profile, in no team
constexpr gid_t kTeam = 54320;
constexpr gid_t kOther = 54329;  // a group that no user here is in

const std::string kRule = "[r]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
const std::string kAdded = "\n[x]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct FileState {
  ino_t inode;
  uid_t owner;
  gid_t group;
  mode_t bits;
  std::string acl;
};

FileState state_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777),
          test::access_acl(path)};
}

// The line a run prints once while it waits for another plim's lock on the
// profile [default]: a lock of an open file description (the Linux build's)
// names no holder; a POSIX lock (the portable build's) names its process,
// whose PID, unknown to the test, is any number.
const std::regex kWaitingLine(std::string("Profile \\[default\\]: Waiting up to 5 seconds for ") +
                              (test::kLinuxCalls ? "another process" : "process [1-9][0-9]*") +
                              ", which holds it\n");

// Expects `result` to have waited (its one waiting line on standard error,
// and `err` after it), to print `out` and to end with `status`.
void expect_waited(const RunResult& result, const std::string& out, const std::string& err,
                   int status) {
  const std::string::size_type end = result.err.find('\n');
  EXPECT_TRUE(std::regex_match(result.err.substr(0, end + 1), kWaitingLine)) << result.err;
  expect_run({result.out, result.err.substr(end + 1), result.status}, out, err, status);
}

class SharedProfileTest : public test::PlimTest {
 protected:
  void SetUp() override {
    if (!test::running_as_root())
      GTEST_SKIP() << "needs root to set up files that two other users share";
    if (!have("setpriv"))
      GTEST_SKIP() << "setpriv (util-linux) is not installed";
    for (const std::string& path : {dir_.path(), work_, home_})
      chmod(path.c_str(), 0777);
    profile_ = work_ + "/.plim/default.toml";
    std::filesystem::create_directories(work_ + "/.plim");
    write_file(profile_, kRule);
  }

  // Runs plim as `user` (root as it is), a member of the team. A wrapper in
  // `options` (strace) runs as root and starts setpriv: the user may not
  // reach the binary of a build in a private folder, which setpriv, still
  // privileged, can start.
  RunResult run_as(uid_t user, std::vector<std::string> args, RunOptions options = {}) const {
    if (user != kRoot) {
      const std::string id = std::to_string(user);
      options.wrapper.insert(options.wrapper.end(), {"setpriv", "--reuid=" + id, "--regid=" + id,
                                                     "--groups=" + std::to_string(kTeam)});
    }
    return plim(std::move(args), options);
  }

  // Gives the profile to `owner`, in `group`, with `bits`.
  void share(uid_t owner, gid_t group, mode_t bits) const {
    ASSERT_TRUE(test::os_ok(chown(profile_.c_str(), owner, group), "chown " + profile_));
    ASSERT_TRUE(test::os_ok(chmod(profile_.c_str(), bits), "chmod " + profile_));
  }

  std::string profile_;
};

// Replaced by rename only where the new file keeps all that the old one had;
// everywhere else written in place, which keeps it all. The portable build
// cannot read extended attributes (an ACL among them) and takes them to be
// kept, as editors do: the row of the owner's own ACL is the Linux build's.
TEST_F(SharedProfileTest, SaveKeepsWhatOthersRelyOn) {
  if (!have("setfacl"))
    GTEST_SKIP() << "setfacl (Debian acl) is not installed";
  struct Situation {
    const char* name;
    uid_t saver;
    gid_t group;  // of the profile
    mode_t bits;  // of the profile, before an ACL sets its group bits
    const char* acl;
    bool hard_link;
    mode_t directory_bits;  // of .plim, whose group is the team
    bool renamed;
    const char* default_acl = nullptr;  // of .plim, which a new file there takes
    const char* refusal = nullptr;      // strace's -e inject= for the save
    uid_t directory_owner = kRoot;      // of .plim
  };
  const Situation situations[] = {
      {"the owner alone", kOwner, kTeam, 0664, nullptr, false, 0777, true},
      {"a member of its group", kMember, kTeam, 0664, nullptr, false, 0777, false},
      {"the owner, with an ACL for a member", kOwner, kTeam, 0664, "u:54322:rw", false, 0777,
       false},
      {"a member through an ACL", kMember, kRoot, 0640, "u:54322:rw", false, 0777, false},
      // In a folder that no one else may write: another user's link could
      // not be among its names.
      {"the owner, with another hard link", kOwner, kTeam, 0664, nullptr, true, 0755, false,
       nullptr, nullptr, kOwner},
      {"a member, in a setgid sticky team directory", kMember, kTeam, 0664, nullptr, false, 03775,
       false},
      // A new file would be the owner's in the owner's own group.
      {"the owner, not in its group", kOwner, kOther, 0664, nullptr, false, 0777, false},
      // A new file would carry an ACL too, but another one.
      {"the owner, with an ACL other than a new file's", kOwner, kTeam, 0664, "u:54322:rw", false,
       0777, false, "u:54323:rw"},
      // vfat, some FUSE and NFS mounts: no extended attributes to lose.
      {"the owner, on a file system without extended attributes", kOwner, kTeam, 0664, nullptr,
       false, 0777, true, nullptr, "flistxattr:error=EOPNOTSUPP"},
  };
  const std::string other_name = work_ + "/other.toml";
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    if (!test::kLinuxCalls && s.acl != nullptr && s.saver == kOwner) {
      std::cout << "[ SKIPPED  ] " << s.name << ": the portable build cannot see an ACL\n";
      continue;
    }
    RunOptions options;
    if (s.refusal != nullptr) {
      if (std::string why = test::why_strace_cannot_trace(); !why.empty()) {
        std::cout << "[ SKIPPED  ] " << s.name << ": " << why << "\n";
        continue;
      }
      options.wrapper = {"strace", "-o", "/dev/null", "-e", std::string("inject=") + s.refusal};
    }
    write_file(profile_, kRule);
    std::filesystem::remove(other_name);
    ASSERT_EQ(chown((work_ + "/.plim").c_str(), s.directory_owner, kTeam), 0);
    ASSERT_EQ(chmod((work_ + "/.plim").c_str(), s.directory_bits), 0);
    std::string default_acl = "setfacl -k " + work_ + "/.plim";
    if (s.default_acl != nullptr)
      default_acl += " && setfacl -d -m " + std::string(s.default_acl) + " " + work_ + "/.plim";
    ASSERT_EQ(std::system(default_acl.c_str()), 0);
    share(kOwner, s.group, s.bits);
    ASSERT_EQ(std::system(("setfacl -b " + profile_).c_str()), 0);
    if (s.acl != nullptr) {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(s.acl) + " " + profile_).c_str()), 0);
    }
    if (s.hard_link) {
      ASSERT_EQ(link(profile_.c_str(), other_name.c_str()), 0);
    }
    const FileState before = state_of(profile_);

    expect_run(run_as(s.saver, {"add", "x", "s", "d"}, options), "Add [x]\n", "", 0);
    const FileState after = state_of(profile_);
    EXPECT_EQ(read_file(profile_), kRule + kAdded);
    EXPECT_EQ(after.inode != before.inode, s.renamed);
    EXPECT_EQ(after.owner, kOwner);
    EXPECT_EQ(after.group, s.group);
    EXPECT_EQ(after.bits, before.bits);
    EXPECT_EQ(after.acl, before.acl);
    if (s.acl != nullptr) {
      EXPECT_NE(after.acl, "");
    }
    if (s.hard_link) {
      EXPECT_EQ(read_file(other_name), kRule + kAdded);
    }
    EXPECT_EQ(entries(work_ + "/.plim"), std::set<std::string>{"default.toml"});
    // The owner can still save it.
    expect_run(run_as(kOwner, {"del", "x"}), "Delete [x]\n", "", 0);
    EXPECT_EQ(read_file(profile_), kRule);
  }
}

// A run as root applies only a profile that no user but root (or the user
// who started it through sudo, SUDO_UID) could have written or put in
// place: the working folder, .plim and the profile file belong to one of
// them and no one else may write them. Listing it still works.
TEST_F(SharedProfileTest, RootAppliesOnlyWhatNoOtherUserCouldHaveWritten) {
  const std::string plim_dir = work_ + "/.plim";
  write_file(work_ + "/s", "s\n");
  const std::string refused = "Profile [default]: Failed to read\n";
  struct Case {
    const char* name;
    uid_t work_owner;
    mode_t work_bits;  // of the working folder, its group the team
    mode_t plim_bits;  // of .plim, root's, its group the team
    uid_t profile_owner;
    mode_t profile_bits;   // its group the team
    const char* sudo_uid;  // SUDO_UID; nullptr: unset
    bool applied;
    // The profile's group, an ACL given to it (setfacl's text), and a
    // second entry of the group file with root's group ID, listing nobody
    // (as groupadd -o makes one), bound over /etc/group in a private mount
    // namespace of the run.
    gid_t profile_group = kTeam;
    const char* acl = nullptr;
    bool second_root_group = false;
  };
  // Whether the user database shows root's group as root's alone, as on
  // Debian, Fedora and in containers built from them.
  const bool root_group_alone =
      std::system(
          "test -z \"$(getent group 0 | cut -d: -f4)\" && "
          "test \"$(getent passwd | awk -F: '$4 == 0' | wc -l)\" = 1") == 0;
  const std::string group_file = dir_ / "group";
  ASSERT_EQ(
      std::system(
          ("cp /etc/group " + group_file + " && echo second:x:0:nobody >>" + group_file).c_str()),
      0);
  const Case cases[] = {
      {"all root's", kRoot, 0755, 0755, kRoot, 0644, nullptr, true},
      {"in root's sticky folder that all may write", kRoot, 01777, 0755, kRoot, 0644, nullptr,
       true},
      {"a profile of another user's", kRoot, 0755, 0755, kOwner, 0644, nullptr, false},
      {"a profile of the user who ran sudo", kRoot, 0755, 0755, kOwner, 0644, "54321", true},
      {"in the folder of the user who ran sudo", kOwner, 0755, 0755, kOwner, 0644, "54321", true},
      {"a profile of a user other than the one who ran sudo", kRoot, 0755, 0755, kMember, 0644,
       "54321", false},
      {"a profile its group may write", kRoot, 0755, 0755, kRoot, 0664, nullptr, false},
      {"in a .plim its group may write", kRoot, 0755, 02775, kRoot, 0644, nullptr, false},
      {"in a team folder", kRoot, 02775, 0755, kRoot, 0644, nullptr, false},
      {"in a team folder, through sudo", kRoot, 02775, 0755, kOwner, 0644, "54321", false},
      {"in another user's folder", kMember, 0755, 0755, kRoot, 0644, nullptr, false},
      {"a profile root's own group may write", kRoot, 0755, 0755, kRoot, 0664, nullptr,
       root_group_alone, 0},
      // The group bits show the mask; the entry behind it counts (where
      // ACLs can be read: the Linux build).
      {"a profile root shares with a member by an ACL", kRoot, 0755, 0755, kRoot, 0644, nullptr,
       !test::kLinuxCalls && root_group_alone, 0, "u:54322:rw"},
      {"a profile of root's group, which a second entry of the group file shares", kRoot, 0755,
       0755, kRoot, 0664, nullptr, false, 0, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work_ + "/d");
    ASSERT_EQ(chown(work_.c_str(), c.work_owner, kTeam), 0);
    ASSERT_EQ(chmod(work_.c_str(), c.work_bits), 0);
    ASSERT_EQ(chown(plim_dir.c_str(), kRoot, kTeam), 0);
    ASSERT_EQ(chmod(plim_dir.c_str(), c.plim_bits), 0);
    ASSERT_EQ(std::system(("setfacl -b " + profile_).c_str()), 0);
    share(c.profile_owner, c.profile_group, c.profile_bits);
    if (c.acl != nullptr) {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(c.acl) + " " + profile_).c_str()), 0);
    }
    RunOptions options;
    if (c.sudo_uid != nullptr)
      options.env = {std::string("SUDO_UID=") + c.sudo_uid};
    if (c.second_root_group) {
      if (std::system("unshare -m true 2>/dev/null") != 0) {
        std::cout << "skipped \"" << c.name << "\": cannot make a private mount namespace\n";
        continue;
      }
      options.wrapper = {"unshare",
                         "-m",
                         "--propagation",
                         "private",
                         "sh",
                         "-c",
                         "mount --bind " + group_file + " /etc/group && exec \"$@\"",
                         "sh"};
    }
    if (c.applied) {
      expect_run(run_as(kRoot, {"apply"}, options), "Linkto: [r] > d\n", "", 0);
      EXPECT_TRUE(std::filesystem::is_symlink(work_ + "/d"));
    } else {
      expect_run(run_as(kRoot, {"apply"}, options), "", refused, 1);
      EXPECT_FALSE(std::filesystem::is_symlink(work_ + "/d"));
      expect_run(run_as(kRoot, {"list"}, options), "r\n", "", 0);
    }
  }
}

// What root's apply judges is the file it opened: a profile that another
// user makes in a sticky .plim that all may write, after the walk found no
// file there and before the open (strace delays the open), is refused.
TEST_F(SharedProfileTest, RootJudgesTheProfileItOpened) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  const std::string plim_dir = work_ + "/.plim";
  write_file(work_ + "/s", "s\n");
  ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(plim_dir.c_str(), 01777), 0);
  std::filesystem::remove(profile_);
  write_file(work_ + "/rules", kRule);
  RunOptions slow_open;
  slow_open.wrapper = {"strace",       "-o",     "/dev/null",
                       "-P",           plim_dir, "-e",
                       "trace=openat", "-e",     "inject=openat:delay_enter=2000000"};
  std::future<RunResult> run =
      std::async(std::launch::async, [&] { return run_as(kRoot, {"apply"}, slow_open); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string id = std::to_string(kMember);
  EXPECT_EQ(std::system(("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups cp " +
                         work_ + "/rules " + profile_)
                            .c_str()),
            0);
  expect_run(run.get(), "", "Profile [default]: Failed to read\n", 1);
  EXPECT_FALSE(std::filesystem::is_symlink(work_ + "/d"));
}

// Whether the run traced in `trace` (strace -P on one file) wrote over or
// cut any of the first `size` bytes of that file: the offset is followed
// through lseek, read and write.
bool changed_below(const std::string& trace, off_t size) {
  std::istringstream lines(trace);
  off_t offset = 0;
  bool changed = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type equals = line.rfind(" = ");
    if (equals == std::string::npos)
      continue;
    const long result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
    const std::string call = line.substr(0, line.find('('));
    if (call == "lseek") {
      offset = result;
    } else if (call == "read" || call == "write") {
      changed = changed || (call == "write" && result > 0 && offset < size);
      offset += std::max(result, 0L);
    } else if (call == "ftruncate") {
      changed = changed || std::strtol(line.c_str() + line.find(", ") + 2, nullptr, 10) < size;
    }
  }
  return changed;
}

// A save written in place (the profile has another hard link) succeeds whole
// or fails leaving the old text byte for byte, wherever it fails: a file size
// limit, an error injected into one of the profile's calls (strace -P keeps
// it to them), a file system without fallocate (ext2, NFSv3). What can be
// known before a byte changes fails there; a failure after that writes the
// old text back. A late error at close, after the new text was flushed
// whole, can no longer be undone: the run fails and the new text stays.
TEST_F(SharedProfileTest, SaveInPlaceIsWholeOrLeavesTheOldText) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  share(kOwner, kTeam, 0664);
  ASSERT_EQ(link(profile_.c_str(), (work_ + "/other.toml").c_str()), 0);
  const std::string failed = "Profile [default]: Failed to write\n";
  // A rule that comes first: the new text differs from the old one at once.
  const std::vector<std::string> add = {"add", "a", "s", "d"};
  const std::string added = "[a]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n\n" + kRule;
  // A shorter text that differs at once too.
  const std::vector<std::string> del = {"del", "r"};
  const std::string two = kRule + kAdded;
  const std::string x_alone = kAdded.substr(1);
  // The write of the new text over the old, after the room for it was
  // claimed: the portable build claims it by writing the new tail first.
  const std::string main_write = test::kLinuxCalls ? "1" : "2";
  // File size limits (RLIMIT_FSIZE) in bytes.
  const long none = -1;
  const auto at_old_size = static_cast<long>(kRule.size());
  const long into_growth = at_old_size + 10;
  const auto below_both = static_cast<long>(x_alone.size()) - 10;
  struct Case {
    const char* name;
    std::string before;  // the profile
    std::vector<std::string> args;
    std::string injection;  // strace -e inject=, on the profile's calls; "" for none
    long size_limit;
    std::string err;
    std::string after;   // the profile
    bool old_untouched;  // no byte of the old text was ever written or cut
  };
  const std::string no_fallocate = "fallocate:error=EOPNOTSUPP";
  const Case cases[] = {
      {"without fallocate", kRule, add, no_fallocate, none, "", added, false},
      {"without fallocate, the size limited at the old size", kRule, add, no_fallocate, at_old_size,
       failed, kRule, true},
      {"the size limited at the old size", kRule, add, "", at_old_size, failed, kRule, true},
      {"the size limited part way into the growth", kRule, add, "", into_growth, failed, kRule,
       true},
      {"a shorter text, the size limited below both", two, del, "", below_both, failed, two, true},
      {"the last rule deleted", kRule, del, "", none, "", "", false},
      {"EIO from the write after the room was claimed", kRule, add,
       "write:error=EIO:when=" + main_write, none, failed, kRule, false},
      {"EDQUOT from the write after the room was claimed", kRule, add,
       "write:error=EDQUOT:when=" + main_write, none, failed, kRule, false},
      {"a write that writes nothing", kRule, add, "write:retval=0:when=" + main_write, none, failed,
       kRule, false},
      {"a flush error", two, del, "fsync:error=EIO:when=1", none, failed, two, false},
      // The portable build flushes the tail it claimed the room with: a
      // full disk that shows only then (NFS) fails before the old text
      // changes. Fallocate needs no flush: the Linux build's first flush is
      // the save's own.
      {"a flush error, the first flush of a longer text", kRule, add, "fsync:error=EIO:when=1",
       none, failed, kRule, !test::kLinuxCalls},
      // The first close is the load's.
      {"a late error at close", two, del, "close:error=EIO:when=2", none, failed, x_alone, false},
  };
  const std::string plim_profile = std::filesystem::canonical(profile_).string();
  const std::string trace_path = dir_ / "trace";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(profile_, c.before);
    RunOptions options;
    options.wrapper = {"strace", "-o", trace_path, "-P", plim_profile};
    if (!c.injection.empty())
      options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + c.injection});
    // The limit is plim's alone, not that of strace writing its trace.
    if (c.size_limit != none)
      options.wrapper.insert(options.wrapper.end(),
                             {"prlimit", "--fsize=" + std::to_string(c.size_limit)});
    const std::string line = c.args[0] == "add" ? "Add [a]\n" : "Delete [r]\n";
    expect_run(run_as(kOwner, c.args, options), line, c.err, c.err.empty() ? 0 : 1);
    EXPECT_EQ(read_file(profile_), c.after);
    EXPECT_EQ(read_file(work_ + "/other.toml"), c.after);
    if (c.old_untouched) {
      EXPECT_FALSE(changed_below(read_file(trace_path), static_cast<off_t>(c.before.size())))
          << read_file(trace_path);
    }
  }
}

// Two saves in place at once: one cuts its text to length late (strace delays
// its ftruncate) while the other loads and saves. The second waits for the
// first; both changes are kept, and the file is never a mix.
TEST_F(SharedProfileTest, TwoSavesInPlaceAtOnceNeverMix) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  std::string text;
  for (const char* name : {"a", "b", "c"})
    text += std::string(text.empty() ? "" : "\n") + "[" + name + "]\nsrc = \"" +
            std::string(40, 's') + "\"\ndst = \"d\"\nmode = \"link\"\n";
  write_file(profile_, text);
  share(kOwner, kTeam, 0664);
  ASSERT_EQ(link(profile_.c_str(), (work_ + "/other.toml").c_str()), 0);

  RunOptions delayed;
  delayed.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=ftruncate:delay_enter=1500000"};
  std::future<RunResult> shorter = std::async(std::launch::async, [&] {
    return run_as(kOwner, {"del", "b"}, delayed);
  });
  // Until the shorter text is written, before it is cut.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(profile_) == text && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  expect_waited(run_as(kMember, {"add", "x", "s", "d"}), "Add [x]\n", "", 0);
  expect_run(shorter.get(), "Delete [b]\n", "", 0);
  expect_run(plim({"list"}), "a\nc\nx\n", "", 0);
}

// A save that waited for the lock writes over what it finds then, not what
// it loaded: the member's save loaded the profile, then waits while the
// owner's save holds the lock (strace delays its return from fcntl) and makes
// the file longer than the member's text. The member's text then takes its
// place whole, with no tail of the longer one (the owner's change is lost, as
// between any two saves that load the same text).
TEST_F(SharedProfileTest, SaveThatWaitedForTheLockLeavesNoTailOfTheLongerText) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  share(kOwner, kTeam, 0664);
  ASSERT_EQ(link(profile_.c_str(), (work_ + "/other.toml").c_str()), 0);
  // The member's save waits a second after its load.
  RunOptions after_load;
  after_load.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=mkdir:delay_enter=1000000"};
  std::future<RunResult> member = std::async(std::launch::async, [&] {
    return run_as(kMember, {"add", "x", "s", "d"}, after_load);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The owner's save holds the lock two seconds before it writes; its second
  // fcntl on the profile is the save's lock (the first, the load's).
  RunOptions holding;
  holding.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-P",
                     std::filesystem::canonical(profile_),
                     "-e",
                     "inject=fcntl:delay_exit=2000000:when=2"};
  expect_run(run_as(kOwner, {"add", "long", std::string(200, 's'), "d"}, holding), "Add [long]\n",
             "", 0);
  expect_waited(member.get(), "Add [x]\n", "", 0);
  EXPECT_EQ(read_file(profile_), kRule + kAdded);
}

}  // namespace
}  // namespace plim

namespace plim {
namespace {

// The process other than this one that has the file at `path` open while
// it holds a write lock on it, waited for up to 20 seconds; 0 when none
// did. Found by its open descriptors: a lock of an open file description
// names no process.
pid_t writer_holding(const std::string& path) {
  const std::filesystem::path file = std::filesystem::canonical(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
    if (fd >= 0)
      close(fd);
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
      const std::string id = process.path().filename();
      if (!locked || id.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(id) == getpid())
        continue;
      for (const auto& open_file :
           std::filesystem::directory_iterator(process.path() / "fd", error)) {
        if (std::filesystem::read_symlink(open_file.path(), error) == file)
          return std::stoi(id);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// What one member of a team (or a user who may only read the profile) can
// do to another member's run, in a team folder (root:team, setgid): a link
// is followed only where no other user could have put it or moved it, a
// file with other names there is not written, and no lock is waited for
// longer than 5 seconds. The victim is the profile's owner, whose own files
// lie in a folder of its own; every move is made by the member (or the
// reader) as that user, or by root where the kernel would let a member do
// it too, and the victim's files stay as they were.
TEST_F(SharedProfileTest, HostileMovesOfATeamChangeNothingOfAMember) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  const std::string plim_dir = work_ + "/.plim";
  const std::string victim = dir_ / "victim";
  const std::string bashrc = victim + "/.bashrc";
  const std::string two = kRule + kAdded;
  // Runs `command` through sh as the member.
  auto as_member = [](const std::string& command) {
    const std::string id = std::to_string(kMember);
    return std::system(("setpriv --reuid=" + id + " --regid=" + id +
                        " --groups=" + std::to_string(kTeam) + " sh -c '" + command + "'")
                           .c_str());
  };
  auto waiting = [](pid_t holder) {
    return "Profile [default]: Waiting up to 5 seconds for " +
           (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
           ", which holds it\n";
  };
  const std::string read_failed = "Profile [default]: Failed to read\n";
  const std::string write_failed = "Profile [default]: Failed to write\n";
  // The victim's save waits two seconds after its load.
  RunOptions slow_save;
  slow_save.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=mkdir:delay_enter=2000000"};

  // The victim's save waits two seconds after it walked to the profile and
  // made its temporary file.
  RunOptions slow_write;
  slow_write.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=fchown:delay_enter=2000000"};

  // The victim's walk waits two seconds after it judged the link in .plim
  // and before it reads it (-P: only the calls on .plim, not setpriv's).
  RunOptions slow_link_read;
  slow_link_read.wrapper = {"strace",
                            "-o",
                            "/dev/null",
                            "-P",
                            plim_dir,
                            "-e",
                            "trace=readlinkat",
                            "-e",
                            "inject=readlinkat:delay_enter=2000000"};
  const std::string own = work_ + "/own.toml";

  struct Move {
    const char* name;
    std::vector<std::string> args;  // of the victim
    RunOptions options;
    // The move, made before the victim runs; gives the PID of a process that
    // holds the profile's lock, or 0.
    std::function<pid_t()> before;
    // The move made while the victim runs (a second after its start, while
    // it waits in its save); none when empty.
    std::function<void()> during;
    std::string out;
    std::function<std::string(pid_t holder)> err;
    int status;
    std::string text;   // the profile before
    std::string after;  // the profile afterwards
  };
  // The member's links: the profile to the owner's ~/.bashrc, and .plim
  // (the real one moved aside) to the owner's folder.
  auto member_links_profile = [&] {
    EXPECT_EQ(as_member("ln -sfn " + bashrc + " " + profile_), 0);
  };
  auto member_links_plim = [&] {
    EXPECT_EQ(
        as_member("mv " + plim_dir + " " + work_ + "/moved && ln -s " + victim + " " + plim_dir),
        0);
  };
  // The owner's own link to a file it does not have yet, made in the team
  // folder (by an apply of a rule that the member added), which the member
  // then renames onto the profile's name.
  auto owner_link_moved = [&] {
    const std::string link = plim_dir + "/placed";
    EXPECT_EQ(symlink((victim + "/new").c_str(), link.c_str()), 0);
    EXPECT_EQ(lchown(link.c_str(), kOwner, kOwner), 0);
    EXPECT_EQ(as_member("mv -f " + link + " " + profile_), 0);
  };
  // Rules of the owner's that place a link and a copy in the team folder.
  const std::string deploy_rule = "[k]\nsrc = \"" + bashrc + "\"\ndst = \"" + work_ +
                                  "/deploy/authorized_keys\"\nmode = \"link\"\n";
  const std::string copy_rule = "[c]\nsrc = \"" + work_ + "/team-src/.bashrc\"\ndst = \"" + work_ +
                                "/copied\"\nmode = \"copy\"\n";
  const std::string kNotFollowed =
      " is not followed: another user could have put it there or moved it there\n";
  std::unique_ptr<test::LockHolder> holder;
  std::future<RunResult> stopped;
  const Move moves[] = {
      {"a member's link at the profile",
       {"add", "x", "s", "d"},
       {},
       [&] {
         member_links_profile();
         return 0;
       },
       {},
       "",
       [&](pid_t) { return read_failed; },
       1,
       kRule,
       kRule},
      {"a member's link at .plim",
       {"add", "x", "s", "d"},
       {},
       [&] {
         member_links_plim();
         return 0;
       },
       {},
       "",
       [&](pid_t) { return read_failed; },
       1,
       kRule,
       kRule},
      {"a member's own .plim holding a link to the owner's private profile",
       {"add", "x", "s", "d"},
       {},
       [&] {
         EXPECT_EQ(as_member("mv " + plim_dir + " " + work_ + "/moved && mkdir -m 2755 " +
                             plim_dir + " && ln -s " + victim + "/default.toml " + profile_),
                   0);
         return 0;
       },
       {},
       "",
       [&](pid_t) { return read_failed; },
       1,
       kRule,
       kRule},
      {"the owner's own link moved onto the profile's name by a member",
       {"add", "x", "s", "d"},
       {},
       [&] {
         owner_link_moved();
         return 0;
       },
       {},
       "",
       [&](pid_t) { return read_failed; },
       1,
       kRule,
       kRule},
      // As a member could where protected_hardlinks is 0.
      {"a hard link to the owner's private profile put at the profile's name",
       {"add", "x", "s", "d"},
       {},
       [&] {
         EXPECT_EQ(rename((victim + "/default.toml").c_str(), profile_.c_str()), 0);
         EXPECT_EQ(link(profile_.c_str(), (victim + "/default.toml").c_str()), 0);
         return 0;
       },
       {},
       "Add [x]\n",
       [&](pid_t) { return write_failed; },
       1,
       kRule,
       kRule},
      {"a member's link swapped in at the profile between the load and the save",
       {"add", "x", "s", "d"},
       slow_save,
       [] { return 0; },
       member_links_profile,
       "Add [x]\n",
       [&](pid_t) { return write_failed; },
       1,
       kRule,
       kRule},
      {"a member's link swapped in at .plim during the save",
       {"add", "x", "s", "d"},
       slow_write,
       [] { return 0; },
       member_links_plim,
       "Add [x]\n",
       [&](pid_t) { return std::string(); },
       0,
       kRule,
       two},
      // The save writes where the load read, not in the member's folder.
      {"a member's own .plim with a profile of its own swapped in between the load and the save",
       {"add", "x", "s", "d"},
       slow_save,
       [] { return 0; },
       [&] {
         EXPECT_EQ(as_member("mv " + plim_dir + " " + work_ + "/moved && mkdir -m 777 " + plim_dir +
                             " && : > " + profile_ + " && chmod 666 " + profile_),
                   0);
       },
       "Add [x]\n",
       [&](pid_t) { return std::string(); },
       0,
       kRule,
       two},
      {"the owner's own link at the profile swapped for a member's while the walk reads it",
       {"add", "x", "s", "d"},
       slow_link_read,
       [&] {
         EXPECT_EQ(rename(profile_.c_str(), own.c_str()), 0);
         EXPECT_EQ(symlink(own.c_str(), profile_.c_str()), 0);
         EXPECT_EQ(lchown(profile_.c_str(), kOwner, kTeam), 0);
         return 0;
       },
       member_links_profile,
       "",
       [&](pid_t) { return read_failed; },
       1,
       kRule,
       kRule},
      // The owner's rule places a link in a team folder that a member
      // replaced with a link to the owner's own folder. (A rule that fails
      // ends the run with status 1.)
      {"a member's link at a team folder on a target's path",
       {"apply"},
       {},
       [&] {
         EXPECT_EQ(as_member("ln -s " + victim + " " + work_ + "/deploy"), 0);
         return 0;
       },
       {},
       "",
       [&](pid_t) {
         return "Skiped: [k] " + work_ + "/deploy/authorized_keys: the symbolic link " + work_ +
                "/deploy" + kNotFollowed;
       },
       1,
       deploy_rule,
       deploy_rule},
      // The owner's rule copies a team file into the team folder; a member
      // replaced its folder with a link to the owner's private folder.
      {"a member's link at a copy source's folder to a private file of the owner's",
       {"apply"},
       {},
       [&] {
         EXPECT_EQ(chmod(victim.c_str(), 0700), 0);
         EXPECT_EQ(as_member("ln -s " + victim + " " + work_ + "/team-src"), 0);
         return 0;
       },
       {},
       "",
       [&](pid_t) {
         return "Skiped: [c] " + work_ + "/copied: the symbolic link " + work_ + "/team-src" +
                kNotFollowed;
       },
       1,
       copy_rule,
       copy_rule},
      {"a lock held by a member",
       {"list"},
       {},
       [&] {
         holder = std::make_unique<test::LockHolder>(profile_, F_WRLCK, kMember,
                                                     std::vector<gid_t>{kTeam});
         EXPECT_TRUE(holder->held());
         return holder->pid();
       },
       {},
       "",
       [&](pid_t pid) { return waiting(pid) + read_failed; },
       1,
       kRule,
       kRule},
      {"a read lock held by a user who may only read",
       {"add", "x", "s", "d"},
       {},
       [&] {
         holder = std::make_unique<test::LockHolder>(profile_, F_RDLCK, kReader);
         EXPECT_TRUE(holder->held());
         return holder->pid();
       },
       {},
       "Add [x]\n",
       [&](pid_t pid) { return waiting(pid) + write_failed; },
       1,
       kRule,
       kRule},
      {"a member's plim stopped during a save in place",
       {"list"},
       {},
       [&] {
         // The member's save holds the lock a second before it cuts the
         // file to length, and is stopped there.
         RunOptions held;
         held.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=ftruncate:delay_enter=1000000"};
         stopped = std::async(std::launch::async, [this, held] {
           return run_as(kMember, {"del", "r"}, held);
         });
         const pid_t pid = writer_holding(profile_);
         EXPECT_GT(pid, 0);
         if (pid > 0) {
           EXPECT_EQ(kill(pid, SIGSTOP), 0);
         }
         return pid;
       },
       {},
       "",
       // The Linux build's lock names no holder.
       [&](pid_t pid) { return waiting(test::kLinuxCalls ? 0 : pid) + read_failed; },
       1,
       two,
       kAdded.substr(1)},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    std::filesystem::remove_all(victim);
    std::filesystem::remove_all(plim_dir);
    std::filesystem::remove_all(work_ + "/moved");
    std::filesystem::remove(own);
    for (const char* placed : {"/deploy", "/team-src", "/copied"})
      std::filesystem::remove(work_ + placed);
    // The victim's own files, in a folder only it may write.
    std::filesystem::create_directories(victim);
    write_file(bashrc, "victim\n");
    write_file(victim + "/default.toml", kRule);
    for (const std::string& path : {victim, bashrc, victim + "/default.toml"})
      ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);
    // The team folder and its profile, whose group the owner is not in, so
    // that a save cannot give a new file its group and writes it in place,
    // under its lock.
    for (const std::string& folder : {work_, plim_dir}) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(chown(folder.c_str(), kRoot, kTeam), 0);
      ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
    }
    write_file(profile_, m.text);
    share(kOwner, kOther, 0666);
    // The profile as it is afterwards, wherever a move put it.
    const int profile_fd = open(profile_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(profile_fd, 0);

    const pid_t pid = m.before();
    std::future<RunResult> run =
        std::async(std::launch::async, [&] { return run_as(kOwner, m.args, m.options); });
    if (m.during) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      m.during();
    }
    expect_run(run.get(), m.out, m.err(pid), m.status);
    holder.reset();
    if (stopped.valid() && pid > 0) {
      kill(pid, SIGCONT);
      expect_run(stopped.get(), "Delete [r]\n", "", 0);
    }
    EXPECT_EQ(read_file(bashrc), "victim\n");
    EXPECT_EQ(read_file(victim + "/default.toml"), kRule);
    EXPECT_EQ(entries(victim), (std::set<std::string>{".bashrc", "default.toml"}));
    EXPECT_FALSE(std::filesystem::exists(work_ + "/copied"));
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(profile_fd)), m.after);
    close(profile_fd);
  }
}

}  // namespace
}  // namespace plim
