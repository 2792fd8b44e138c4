// A profile that a team shares: saved by its owner or by another member, it
// keeps what the others rely on (owner, group, bits, ACL, other hard links),
// two saves at once never mix, and a save written in place never tears.
// Every run is an ordinary user's, through setpriv: two members of one team.
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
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
constexpr gid_t kTeam = 54320;

const std::string kRule = "[r]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
const std::string kAdded = "\n[x]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The file's POSIX ACL as the system stores it; empty for none.
std::string access_acl(const std::string& path) {
  std::string value(256, '\0');
  ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  value.resize(static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  return value;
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
  return {info.st_ino, info.st_uid, info.st_gid, info.st_mode & 07777, access_acl(path)};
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
  };
  const Situation situations[] = {
      {"the owner alone", kOwner, kTeam, 0664, nullptr, false, 0777, true},
      {"a member of its group", kMember, kTeam, 0664, nullptr, false, 0777, false},
      {"the owner, with an ACL for a member", kOwner, kTeam, 0664, "u:54322:rw", false, 0777,
       false},
      {"a member through an ACL", kMember, kRoot, 0640, "u:54322:rw", false, 0777, false},
      {"the owner, with another hard link", kOwner, kTeam, 0664, nullptr, true, 0777, false},
      {"a member, in a setgid sticky team directory", kMember, kTeam, 0664, nullptr, false, 03775,
       false},
  };
  const std::string other_name = work_ + "/other.toml";
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.name);
    if (!test::kLinuxCalls && s.acl != nullptr && s.saver == kOwner) {
      std::cout << "[ SKIPPED  ] " << s.name << ": the portable build cannot see an ACL\n";
      continue;
    }
    write_file(profile_, kRule);
    std::filesystem::remove(other_name);
    ASSERT_EQ(chown((work_ + "/.plim").c_str(), kRoot, kTeam), 0);
    ASSERT_EQ(chmod((work_ + "/.plim").c_str(), s.directory_bits), 0);
    share(kOwner, s.group, s.bits);
    ASSERT_EQ(std::system(("setfacl -b " + profile_).c_str()), 0);
    if (s.acl != nullptr) {
      ASSERT_EQ(std::system(("setfacl -m " + std::string(s.acl) + " " + profile_).c_str()), 0);
    }
    if (s.hard_link) {
      ASSERT_EQ(link(profile_.c_str(), other_name.c_str()), 0);
    }
    const FileState before = state_of(profile_);

    expect_run(run_as(s.saver, {"add", "x", "s", "d"}), "Add [x]\n", "", 0);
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

// A save written in place (the profile has another hard link) on a file
// system without fallocate (ext2, NFSv3: refused by strace here), or that
// empties the profile.
TEST_F(SharedProfileTest, SaveInPlaceWithoutFallocateOrToNothing) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  share(kOwner, kTeam, 0664);
  ASSERT_EQ(link(profile_.c_str(), (work_ + "/other.toml").c_str()), 0);
  const std::string failed = "Profile [default]: Failed to write\n";
  // A rule that comes first: the new text differs from the old one at once.
  const std::vector<std::string> add = {"add", "a", "s", "d"};
  const std::string added = "[a]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n\n" + kRule;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool no_fallocate;  // fallocate answers EOPNOTSUPP
    bool limited;       // a file size limit (ulimit -f) at the old size
    std::string err;
    std::string text;  // the profile afterwards
  };
  const Case cases[] = {
      {"without fallocate", add, true, false, "", added},
      {"without fallocate, the size limited", add, true, true, failed, kRule},
      {"the size limited", add, false, true, failed, kRule},
      {"the last rule deleted", {"del", "r"}, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(profile_, kRule);
    RunOptions options;
    if (c.no_fallocate)
      options.wrapper = {"strace", "-o", "/dev/null", "-e", "inject=fallocate:error=EOPNOTSUPP"};
    if (c.limited)
      options.file_size_limit = static_cast<long>(kRule.size());
    const std::string line = c.args[0] == "add" ? "Add [a]\n" : "Delete [r]\n";
    expect_run(run_as(kOwner, c.args, options), line, c.err, c.err.empty() ? 0 : 1);
    EXPECT_EQ(read_file(profile_), c.text);
    EXPECT_EQ(read_file(work_ + "/other.toml"), c.text);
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
  expect_run(run_as(kMember, {"add", "x", "s", "d"}), "Add [x]\n", "", 0);
  expect_run(shorter.get(), "Delete [b]\n", "", 0);
  expect_run(plim({"list"}), "a\nc\nx\n", "", 0);
}

}  // namespace
}  // namespace plim
