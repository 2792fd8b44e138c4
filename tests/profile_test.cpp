/*
 * Pins down how a profile name becomes a file path, how a rule map is written as TOML and read
 * back, and how loading and saving behave on a real file system. The path and text tests call
 * profile_path, encode_rules and decode_rules directly and touch no disk. The fixture tests work
 * in a temporary directory, because the profile paths are relative to the current one. They mostly
 * prepare files, links or permissions first, then call save() or load() and compare the status,
 * the error text and what is left on disk.
 */
#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim {
namespace {

using test::exists;
using test::read_file;
using test::ScopedChdir;
using test::ScopedTempDir;
using test::write_file;

// A relative name is joined to .plim and an absolute one replaces it; then the last component's
// extension becomes .toml. Different names can therefore share a file: "work.old" gives
// .plim/work.toml, just as "work" would. With "" or "." nothing is added, so .plim itself takes
// the extension. Names ending in ".." and the bare root have no file name to extend and stay as
// they are.
TEST(ProfilePathTest, ReplacesTheExtensionOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"default", ".plim/default.toml"},
      {"work.old", ".plim/work.toml"},
      {"notes.toml", ".plim/notes.toml"},
      {"a.", ".plim/a.toml"},
      {".hidden", ".plim/.hidden.toml"},
      {"a/b", ".plim/a/b.toml"},
      {"a/", ".plim/a.toml"},
      {"a/.", ".plim/a.toml"},
      {"a//b.c/", ".plim/a//b.toml"},
      {"/tmp/p", "/tmp/p.toml"},
      {"", ".plim.toml"},
      {".", ".plim.toml"},
      {"..", ".plim/.."},
      {"a/..", ".plim/a/.."},
      {"/", "/"},
  };
  for (const auto& [name, path] : cases)
    EXPECT_EQ(profile_path(name), path) << name;
}

TEST(ProfileLayoutTest, WritesTheFixedLayout) {
  RuleMap rules{
      {"bashrc", Rule{"~/dotfiles/bashrc", "~/.bashrc", RuleMode::link}},
      {"git config", Rule{"~/dotfiles/gitconfig", "~/.gitconfig", RuleMode::copy}},
  };
  // A blank line separates the tables but none follows the last. The key with a space needs
  // quotes, while bashrc can stand bare.
  EXPECT_EQ(encode_rules(rules),
            "[bashrc]\nsrc = \"~/dotfiles/bashrc\"\ndst = \"~/.bashrc\"\nmode = \"link\"\n\n"
            "[\"git config\"]\nsrc = \"~/dotfiles/gitconfig\"\ndst = \"~/.gitconfig\"\n"
            "mode = \"copy\"\n");
  EXPECT_EQ(encode_rules({}), "");
}

// The content picks the quoting. A backslash alone gets single quotes, an apostrophe beside it
// forces triple quotes, and a newline gives a multi-line form whose first line break TOML drops on
// reading. A tab or 0x7F is escaped. A key such as a.b must be quoted, since bare it would mean
// table b inside table a.
TEST(ProfileLayoutTest, EncodesNamesAndPathsByTheirContent) {
  RuleMap rules{
      {"", Rule{"", "a\\b", RuleMode::link}},
      {"a.b", Rule{"it's\\x", "line\nfeed", RuleMode::copy}},
      {"x\x7f", Rule{"tab\there", "back\\slash\nnew", RuleMode::link}},
  };
  EXPECT_EQ(encode_rules(rules),
            "[\"\"]\nsrc = \"\"\ndst = 'a\\b'\nmode = \"link\"\n\n"
            "[\"a.b\"]\nsrc = '''it's\\x'''\ndst = \"\"\"\nline\nfeed\"\"\"\nmode = \"copy\"\n\n"
            "[\"x\\u007F\"]\nsrc = \"tab\\there\"\ndst = '''\nback\\slash\nnew'''\n"
            "mode = \"link\"\n");
}

struct DecodeCase {
  const char* text;
  bool loads;
};

// A rule may be a table, an inline table, dotted keys or an array in the order src, dst, mode;
// extra keys and elements are ignored. The mode is a string, or a table with exactly one known key
// holding an empty table or array. One bad rule fails the whole text, as does a repeated key or
// table, even when "x" is quoted the second time.
TEST(ProfileDecodeTest, AcceptsTheHandWrittenForms) {
  const DecodeCase cases[] = {
      {"", true},
      {"# only a comment\n\n", true},
      {"[r]\nmode = 'copy'\ndst = \"d\"\nsrc = 's'\n", true},
      {"r = { src = 's', dst = 'd', mode = 'link' }\n", true},
      {"r.src = 's'\nr.dst = 'd'\nr.mode = 'link'\n", true},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = 'link'\nextra = 1\nmore = { a = [1] }\n", true},
      {"r = ['s', 'd', 'link']\n", true},
      {"r = ['s', 'd', 'copy', 42]\n", true},
      {"r = ['s', 'd', { copy = {} }]\n", true},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = { link = [] }\n", true},
      {"[r]\nsrc = 's'\ndst = 'd'\n[r.mode.copy]\n", true},
      {"r = ['s', 'd']\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = 'Copy'\n", false},
      {"[r]\nsrc = 1\ndst = 'd'\nmode = 'link'\n", false},
      {"r = 's'\n", false},
      {"r = 1\n", false},
      {"[[r]]\nsrc = 's'\ndst = 'd'\nmode = 'link'\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = {}\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = { link = {}, copy = {} }\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = { link = 1 }\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = { link = { a = 1 } }\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = { move = {} }\n", false},
      {"[ok]\nsrc = 's'\ndst = 'd'\nmode = 'link'\n[bad]\nsrc = 's'\n", false},
      {"[r]\nsrc = 's'\nsrc = 's'\ndst = 'd'\nmode = 'link'\n", false},
      {"[r]\n[r]\n", false},
      {"[r]\nsrc = 's'\ndst = 'd'\nmode = 'link'\nx = 'a'\n\"x\" = 'b'\n", false},
      {"a.src = 's'\nb.src = 's'\na.dst = 'd'\nb.dst = 'd'\na.mode = 'link'\nb.mode = 'copy'\n",
       true},
      {"r.src = 's'\nr.dst = 'd'\nr.mode = 'link'\n[r]\n", false},
      {"r = { src = 's', dst = 'd', mode = 'link' }\nr.x = 1\n", false},
  };
  for (const DecodeCase& c : cases) {
    Result<RuleMap> rules = decode_rules(c.text);
    EXPECT_EQ(rules.ok(), c.loads) << c.text;
  }
  // The table above checks only whether a text loads; this also checks that array positions and
  // the table form of the mode reach the right fields.
  Result<RuleMap> rules = decode_rules("r = ['s', 'd', { copy = {} }]\n");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->at("r"), (Rule{"s", "d", RuleMode::copy}));
}

// Random texts drawn from the characters that need care in TOML.
std::string awkward_text(std::mt19937& random) {
  // Runs of two and three quotes are single pieces so that would-be string delimiters turn up
  // often. The multi-byte characters are kept whole, so any mix remains valid UTF-8, which
  // decoding requires.
  static const char* const pieces[] = {
      "a",     "Z",   "0",  "-",  "_",  " ",  ".",        "\"",           "'",
      "''",    "'''", "\\", "\t", "\n", "\r", "\x01",     "\x1f",         "\x7f",
      "~",     "/",   "#",  "=",  "[",  "]",  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\"\"\""};
  std::uniform_int_distribution<std::size_t> length(0, 8);
  // Both bounds of the distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string text;
  for (std::size_t n = length(random); n > 0; --n)
    text += pieces[pick(random)];
  return text;
}

TEST(ProfileLayoutTest, AnyRuleMapRoundTripsAndSavesIdentically) {
  // The fixed seed repeats the same maps on every run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261216);
  for (int round = 0; round < 500; ++round) {
    RuleMap rules;
    std::uniform_int_distribution<int> count(0, 6);
    for (int n = count(random); n > 0; --n) {
      // A name drawn twice overwrites the earlier rule, so a map may hold fewer rules than were
      // drawn.
      rules[awkward_text(random)] = Rule{awkward_text(random), awkward_text(random),
                                         random() % 2 == 0 ? RuleMode::copy : RuleMode::link};
    }
    std::string text = encode_rules(rules);
    Result<RuleMap> loaded = decode_rules(text);
    ASSERT_TRUE(loaded.ok()) << text << "\n" << loaded.error().full();
    EXPECT_EQ(*loaded, rules) << text;
    // Encoding the loaded rules again must give the same bytes, so saving an unchanged profile
    // does not alter its text.
    EXPECT_EQ(encode_rules(*loaded), text);
  }
}

class ProfileFileTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order and this one needs
  // the directory's path. Destruction runs in reverse, so this guard ends before the directory's
  // does.
  ScopedChdir cwd_{dir_.path()};

  static Profile named(const std::string& name) { return Profile{name, {}, {}}; }
  // The rules do not depend on the name, so with_rule("x").rules serves as the expected value for
  // a profile saved under another name.
  static Profile with_rule(const std::string& name) {
    return Profile{name, {{"vim", Rule{"~/v", "~/.vimrc", RuleMode::link}}}, {}};
  }
};

// A missing file counts as a profile without rules, even when its parent directories are missing
// too, and loading creates nothing on disk.
TEST_F(ProfileFileTest, MissingFileLoadsEmpty) {
  Profile profile = named("default");
  ASSERT_TRUE(profile.load().ok());
  EXPECT_TRUE(profile.rules.empty());
  Profile nested = named("a/b");
  ASSERT_TRUE(nested.load().ok());
  EXPECT_FALSE(exists(".plim"));
}

// The directory and the file take the user's umask: a team's 002 lets
// every member save.
TEST_F(ProfileFileTest, SaveCreatesTheDirectoryAndLoadsBack) {
  mode_t old_mask = umask(002);
  ASSERT_TRUE(with_rule("work.old").save().ok());
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(".plim", &info), 0);
  // A umask of 002 clears the write bit for others: 0777 becomes 0775 for the directory, and below
  // 0666 becomes 0664 for the file.
  EXPECT_EQ(info.st_mode & 07777, 0775u);
  ASSERT_EQ(stat(".plim/work.toml", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
  // Loads under another name on purpose: "work.old" and "work" both lead to .plim/work.toml.
  Profile loaded = named("work");
  ASSERT_TRUE(loaded.load().ok());
  EXPECT_EQ(loaded.rules, with_rule("x").rules);
}

TEST_F(ProfileFileTest, SaveKeepsPermissionBitsFollowsLinksAndLeavesNoTemporaryFile) {
  ASSERT_EQ(mkdir(".plim", 0700), 0);
  ASSERT_EQ(mkdir("store", 0700), 0);
  write_file("store/real.toml", "");
  // Set with chmod because the umask does not apply to it, so the mode compared after the save is
  // exactly 0640.
  ASSERT_EQ(chmod("store/real.toml", 0640), 0);
  // A relative target is resolved from the link's own directory, .plim, hence the leading "..".
  ASSERT_EQ(symlink("../store/real.toml", ".plim/default.toml"), 0);
  ASSERT_TRUE(with_rule("default").save().ok());

  struct stat info {};
  // Uses lstat to look at the link itself; stat would follow it and could not tell whether the
  // save had replaced it with a regular file.
  ASSERT_EQ(lstat(".plim/default.toml", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat("store/real.toml", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file("store/real.toml"), encode_rules(with_rule("x").rules));
  // Only the link and the real file remain: no temporary file beside either.
  int entries = 0;
  for (const char* d : {".plim", "store"}) {
    std::string listing = d;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(listing))
      ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST_F(ProfileFileTest, SaveFailsWhereNoFileCanBeWritten) {
  // A regular file named .plim, a missing directory inside the name, and a
  // directory at the profile path.
  write_file(".plim", "not a directory");
  Status blocked = with_rule("default").save();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "Profile [default]: Failed to write");
  ASSERT_EQ(unlink(".plim"), 0);

  Status nested = with_rule("a/b").save();
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message, "Profile [a/b]: Failed to write");

  // Relies on the failed save of a/b having created .plim, though not the directory a inside it.
  // The count at the end expects dir.toml alone, so a leftover temporary file would show up too.
  ASSERT_EQ(mkdir(".plim/dir.toml", 0755), 0);
  Status onto_directory = with_rule("dir").save();
  ASSERT_FALSE(onto_directory.ok());
  EXPECT_EQ(onto_directory.error().message, "Profile [dir]: Failed to write");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(".plim"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ProfileFileTest, UnreadableOrUndecodableFilesFailToLoad) {
  ASSERT_EQ(mkdir(".plim", 0755), 0);
  write_file(".plim/bad.toml", "[r]\nsrc = 's'\n");
  write_file(".plim/binary.toml", "r = ['\xff', 'd', 'link']\n");
  ASSERT_EQ(mkdir(".plim/dir.toml", 0755), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so this load has to fail
  // instead of hanging.
  ASSERT_EQ(mkfifo(".plim/fifo.toml", 0644), 0);
  // The link points to itself, so resolving it can never reach a file.
  ASSERT_EQ(symlink("loop.toml", ".plim/loop.toml"), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"bad", "Profile [bad]: Failed to decode"}, {"binary", "Profile [binary]: Failed to decode"},
      {"dir", "Profile [dir]: Failed to read"},   {"fifo", "Profile [fifo]: Failed to read"},
      {"loop", "Profile [loop]: Failed to read"}, {"..", "Profile [..]: Failed to read"},
  };
  for (const auto& [name, message] : cases) {
    Profile profile = named(name);
    Status status = profile.load();
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().message, message);
    EXPECT_TRUE(profile.rules.empty());
  }
}

// What stops a load or a save in a folder shared with others is told in the
// cause: the link that another user could have put on the path (a member's
// link in a folder the group may write), and the process that held the
// file's lock past the wait's bound, whom the notice named once before.
TEST_F(ProfileFileTest, CausesNameWhatWasRefusedAndTheHolderOfTheLock) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kMember = 54332;
  ASSERT_EQ(mkdir(".plim", 0775), 0);
  write_file("victim.toml", "");
  ASSERT_EQ(symlink((dir_ / "victim.toml").c_str(), ".plim/linked.toml"), 0);
  // Changes the owner of the link itself; plain chown would follow it and give away victim.txt's
  // counterpart, victim.toml, instead.
  ASSERT_EQ(lchown(".plim/linked.toml", kMember, kMember), 0);
  const std::vector<std::string> refused = {
      "the symbolic link .plim/linked.toml is not followed: another user could have put it there "
      "or moved it there"};
  Profile linked = named("linked");
  Status loaded = linked.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Profile [linked]: Failed to read");
  EXPECT_EQ(loaded.error().causes, refused);
  Status saved = with_rule("linked").save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "Profile [linked]: Failed to write");
  EXPECT_EQ(saved.error().causes, refused);
  // The refused save must not have written through the link.
  EXPECT_EQ(read_file("victim.toml"), "");

  // Root's apply names the place that another user could have written, and
  // what to change; reading the profile is no apply.
  ASSERT_EQ(chmod(".plim", 0755), 0);
  write_file(".plim/theirs.toml", "");
  ASSERT_EQ(chown(".plim/theirs.toml", kMember, kMember), 0);
  // Sudo sets this variable to the id of the user who called it; clearing it gives the load the
  // same environment however the tests were started.
  ASSERT_EQ(unsetenv("SUDO_UID"), 0);
  Profile theirs = named("theirs");
  loaded = theirs.load({}, LoadFor::applying);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Profile [theirs]: Failed to read");
  EXPECT_EQ(loaded.error().causes,
            std::vector<std::string>{
                "not applied as root: .plim/theirs.toml could have been written or put there by a "
                "user other than root; make it belong to root with no one else able to write it, "
                "or apply the profile as its owner"});
  // The same file loads when the purpose is left at its default, so the refusal depends on
  // LoadFor::applying and not on the file alone.
  EXPECT_TRUE(theirs.load().ok());

  write_file(".plim/held.toml", "");
  const test::LockHolder holder(".plim/held.toml", F_WRLCK);
  // Without the lock in place the load would not have to wait, and the checks below would mean
  // nothing.
  ASSERT_TRUE(holder.held());
  std::vector<pid_t> told;
  Profile held = named("held");
  loaded = held.load([&told](pid_t pid) { told.push_back(pid); });
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Profile [held]: Failed to read");
  EXPECT_EQ(loaded.error().causes,
            std::vector<std::string>{"process " + std::to_string(holder.pid()) +
                                     " held its lock for 5 seconds"});
  // The callback gets the holder's pid exactly once over the whole five-second wait, not once per
  // attempt.
  EXPECT_EQ(told, std::vector<pid_t>{holder.pid()});
}

}  // namespace
}  // namespace plim
