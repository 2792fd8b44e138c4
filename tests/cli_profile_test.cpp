// End-to-end runs of add, del, show and list through the built binary.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim {
namespace {

using test::entries;
using test::exists;
using test::expect_run;
using test::HomeMode;
using test::read_file;
using test::RunOptions;
using test::RunResult;
using test::ScopedTempDir;
using test::write_file;

constexpr const char* kUnprivileged[] = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};

class CliProfileTest : public test::PlimTest {
 protected:
  std::string profile_text(const std::string& name = "default") {
    return read_file(work_ + "/.plim/" + name + ".toml");
  }

  // Makes the tree usable by an unprivileged user, or says why not.
  bool can_drop_privileges() {
    if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
      return false;
    chmod(dir_.path().c_str(), 0755);
    return true;
  }

  static RunOptions unprivileged() {
    RunOptions options;
    options.wrapper.assign(std::begin(kUnprivileged), std::end(kUnprivileged));
    return options;
  }
};

TEST_F(CliProfileTest, AddListShowDelRoad) {
  expect_run(plim({"add", "vimrc", home_ + "/dotfiles/vimrc", home_ + "/.vimrc"}), "Add [vimrc]\n",
             "", 0);
  expect_run(plim({"add", "-m", "copy", "git config", "/etc/gitconfig", "rel/x"}),
             "Add [git config]\n", "", 0);
  EXPECT_EQ(profile_text(),
            "[\"git config\"]\nsrc = \"/etc/gitconfig\"\ndst = \"rel/x\"\nmode = \"copy\"\n\n"
            "[vimrc]\nsrc = \"~/dotfiles/vimrc\"\ndst = \"~/.vimrc\"\nmode = \"link\"\n");
  expect_run(plim({"list"}), "git config\nvimrc\n", "", 0);
  expect_run(plim({"show", "vimrc"}),
             "[vimrc]\nSource: ~/dotfiles/vimrc\nTarget: ~/.vimrc\nMode  : link\n", "", 0);
  expect_run(plim({"del", "vimrc"}), "Delete [vimrc]\n", "", 0);
  expect_run(plim({"del", "git config"}), "Delete [git config]\n", "", 0);
  EXPECT_EQ(profile_text(), "");
  expect_run(plim({"list"}), "", "Profile [default]: Empty profile\n", 1);
}

TEST_F(CliProfileTest, DuplicateNeedsOverwrite) {
  ASSERT_EQ(plim({"add", "vim", "a", "b"}).status, 0);
  std::string before = profile_text();
  expect_run(plim({"add", "vim", "c", "d"}), "", "Rule [vim]: Duplicate (use -o to overwrite)\n",
             1);
  EXPECT_EQ(profile_text(), before);
  expect_run(plim({"add", "Vim", "c", "d"}), "Add [Vim]\n", "", 0);
  expect_run(plim({"add", "-o", "vim", "c", "d", "-m", "copy"}), "Add [vim]\n", "", 0);
  expect_run(plim({"show", "vim"}), "[vim]\nSource: c\nTarget: d\nMode  : copy\n", "", 0);
  expect_run(plim({"add", "--overwrite", "new", "e", "f"}), "Add [new]\n", "", 0);
  expect_run(plim({"list"}), "Vim\nnew\nvim\n", "", 0);
}

TEST_F(CliProfileTest, EmptyProfileAndMissingRules) {
  const std::vector<std::vector<std::string>> empty_commands = {
      {"del", "x"}, {"show", "x"}, {"list"}, {"apply"}, {"list", "-p", "work.old"}};
  for (const auto& args : empty_commands) {
    std::string name = args.size() == 3 ? args[2] : "default";
    expect_run(plim(args), "", "Profile [" + name + "]: Empty profile\n", 1);
  }
  EXPECT_FALSE(exists(work_ + "/.plim"));

  ASSERT_EQ(plim({"add", "Vim", "a", "b"}).status, 0);
  std::string before = profile_text();
  expect_run(plim({"show", "vim"}), "", "Rule [vim]: Not found\n", 1);
  expect_run(plim({"del", "Vim "}), "", "Rule [Vim ]: Not found\n", 1);
  EXPECT_EQ(profile_text(), before);
}

TEST_F(CliProfileTest, ListsNamesInByteOrder) {
  for (const char* name : {"b", "a.b", "B", "ab", "a", "\xC3\xA9", "~"})
    ASSERT_EQ(plim({"add", name, "s", "d"}).status, 0);
  expect_run(plim({"list"}), "B\na\na.b\nab\nb\n~\n\xC3\xA9\n", "", 0);
}

TEST_F(CliProfileTest, ProfileNamesMapToFiles) {
  expect_run(plim({"add", "-p", "work.old", "r", "s", "d"}), "Add [r]\n", "", 0);
  expect_run(plim({"list", "-p", "work.toml"}), "r\n", "", 0);
  std::string absolute = dir_ / "elsewhere";
  expect_run(plim({"add", "-p", absolute, "r", "s", "d"}), "Add [r]\n", "", 0);
  EXPECT_TRUE(exists(absolute + ".toml"));
  expect_run(plim({"add", "-p", "a/b", "r", "s", "d"}), "Add [r]\n",
             "Profile [a/b]: Failed to write\n", 1);
  // Both streams into one pipe: the progress line still comes first.
  RunOptions merged;
  merged.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  expect_run(plim({"add", "-p", "a/b", "r", "s", "d"}, merged),
             "Add [r]\nProfile [a/b]: Failed to write\n", "", 1);
  write_file(work_ + "/.plim/notes.toml", "r = 'not a rule'\n");
  expect_run(plim({"add", "-p", "notes", "x", "s", "d"}), "", "Profile [notes]: Failed to decode\n",
             1);
  EXPECT_EQ(profile_text("notes"), "r = 'not a rule'\n");
}

// A profile named by an absolute path is saved there alone: nothing is made
// in the working directory (as root in another user's home, a .plim there
// would be root's).
TEST_F(CliProfileTest, AbsoluteProfileMakesNothingInTheWorkingDirectory) {
  const std::string absolute = dir_ / "elsewhere";
  ASSERT_EQ(entries(work_), std::set<std::string>{});
  expect_run(plim({"add", "-p", absolute, "r", "s", "d"}), "Add [r]\n", "", 0);
  expect_run(plim({"del", "-p", absolute, "r"}), "Delete [r]\n", "", 0);
  EXPECT_EQ(read_file(absolute + ".toml"), "");
  EXPECT_EQ(entries(work_), std::set<std::string>{});
}

// A name written by hand with an escape: a surrogate is no character, and a
// profile holding one is refused, not saved again as bytes that are not UTF-8.
TEST_F(CliProfileTest, EscapedSurrogateFailsToDecode) {
  std::filesystem::create_directories(work_ + "/.plim");
  const std::string rest = "]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
  write_file(work_ + "/.plim/last.toml", "[\"\\uDFFF\"" + rest);
  expect_run(plim({"add", "-p", "last", "x", "s", "d"}), "", "Profile [last]: Failed to decode\n",
             1);
  write_file(work_ + "/.plim/next.toml", "[\"\\uE000\"" + rest);
  expect_run(plim({"list", "-p", "next"}), "\xEE\x80\x80\n", "", 0);
}

TEST_F(CliProfileTest, FailedSaveKeepsTheOldFile) {
  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(plim({"add", name, "s", "d"}).status, 0);
  std::string before = profile_text();
  RunOptions limited;
  limited.file_size_limit = static_cast<long>(before.size());
  expect_run(plim({"add", "four", "a-longer-source", "d"}, limited), "Add [four]\n",
             "Profile [default]: Failed to write\n", 1);
  EXPECT_EQ(profile_text(), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_ + "/.plim"),
                          std::filesystem::directory_iterator()),
            1);
}

// Written in place (the profile has a second hard link), a save under a
// file size limit between the old size and the new one is refused before a
// byte changes, a shorter text as a longer one: after a failure part way,
// the old text could not be written back whole.
TEST_F(CliProfileTest, SaveInPlaceUnderTheSizeLimitIsRefused) {
  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(plim({"add", name, "s", "d"}).status, 0);
  const std::string profile = work_ + "/.plim/default.toml";
  ASSERT_EQ(link(profile.c_str(), (work_ + "/other.toml").c_str()), 0);
  const std::string before = profile_text();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : {Case{{"add", "four", "a-longer-source", "d"}, "Add [four]\n"},
                        Case{{"del", "one"}, "Delete [one]\n"}}) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_EQ(plim(c.args).status, 0);
    const std::size_t after = profile_text().size();
    write_file(profile, before);
    RunOptions limited;
    limited.file_size_limit = static_cast<long>((before.size() + after) / 2);
    expect_run(plim(c.args, limited), c.out, "Profile [default]: Failed to write\n", 1);
    EXPECT_EQ(profile_text(), before);
    EXPECT_EQ(read_file(work_ + "/other.toml"), before);
  }
}

// Lines are gathered and written in pieces: names that fill the pieces
// exactly and across their edge, and a name longer than a piece, come out
// whole and in order.
TEST_F(CliProfileTest, ListsLongOutputWhole) {
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; ++c)
    names.push_back(std::string(static_cast<std::size_t>(4000 + 997 * (c - 'a')), c));
  names.push_back("m" + std::string(200000, 'y'));
  std::sort(names.begin(), names.end());
  std::string text;
  std::string expected;
  for (const std::string& name : names) {
    text += (text.empty() ? "[" : "\n[") + name + "]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
    expected += name + "\n";
  }
  std::filesystem::create_directories(work_ + "/.plim");
  write_file(work_ + "/.plim/default.toml", text);
  expect_run(plim({"list"}), expected, "", 0);
}

// Output larger than the stream's buffer is written to the descriptor at
// once, so the final flush has nothing left to fail on; the stream's error
// flag still tells.
TEST_F(CliProfileTest, LargeOutputIntoAFullDeviceFails) {
  if (!exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full on this machine";
  ASSERT_EQ(plim({"add", "r", "/" + std::string(5000, 's'), "d"}).status, 0);
  RunOptions full;
  full.stdout_path = "/dev/full";
  expect_run(plim({"show", "r"}, full), "", "Error: Failed to write to standard output\n", 1);
}

// A save keeps the profile's other hard links: the file is written in place.
TEST_F(CliProfileTest, SavesThroughALinkAndKeepsHardLinks) {
  std::filesystem::create_directories(work_ + "/.plim");
  write_file(dir_ / "kept.toml", "");
  ASSERT_EQ(symlink((dir_ / "kept.toml").c_str(), (work_ + "/.plim/default.toml").c_str()), 0);
  ASSERT_EQ(link((dir_ / "kept.toml").c_str(), (dir_ / "hard.toml").c_str()), 0);
  ASSERT_EQ(plim({"add", "r", "s", "d"}).status, 0);
  struct stat info {};
  ASSERT_EQ(lstat((work_ + "/.plim/default.toml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  const std::string text = "[r]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
  EXPECT_EQ(read_file(dir_ / "kept.toml"), text);
  EXPECT_EQ(read_file(dir_ / "hard.toml"), text);
}

// Nothing may be removed or renamed in an append-only .plim (chattr +a): a
// save by rename fails there, and its temporary file stays, as after a kill.
// Nothing may be made in an immutable one (chattr +i): the save writes the
// profile in place.
TEST_F(CliProfileTest, SaveInAnAppendOnlyOrImmutableDirectory) {
  if (!test::running_as_root())
    GTEST_SKIP() << "chattr needs root";
  ASSERT_EQ(plim({"add", "r", "s", "d"}).status, 0);
  const std::string before = profile_text();
  const std::string store = work_ + "/.plim";
  struct Case {
    const char* flag;
    std::string err;
    int status;
    bool saved;
  };
  // An immutable folder lets no file be made in it (EPERM): the profile is
  // written in place, as where this user may not write the folder.
  for (const Case& c :
       {Case{"a", "Profile [default]: Failed to write\n", 1, false}, Case{"i", "", 0, true}}) {
    SCOPED_TRACE(c.flag);
    write_file(store + "/default.toml", before);
    if (std::system(("chattr +" + std::string(c.flag) + " " + store + " 2>/dev/null").c_str()) !=
        0) {
      std::cout << "[ SKIPPED  ] chattr +" << c.flag << ": this file system keeps no such flag\n";
      continue;
    }
    RunResult result = plim({"add", "x", "s", "d"});
    ASSERT_EQ(std::system(("chattr -" + std::string(c.flag) + " " + store).c_str()), 0);
    expect_run(result, "Add [x]\n", c.err, c.status);
    EXPECT_EQ(profile_text() != before, c.saved);
    const std::set<std::string> names = entries(store);
    ASSERT_EQ(names.size(), c.saved ? 1u : 2u);
    if (!c.saved) {
      EXPECT_EQ(names.begin()->rfind(".plim-", 0), 0u) << *names.begin();
      std::filesystem::remove(store + "/" + *names.begin());
    }
  }
}

TEST_F(CliProfileTest, HomeShorthandFollowsTheEnvironment) {
  RunOptions empty_home;
  empty_home.home_mode = HomeMode::empty;
  ASSERT_EQ(plim({"add", "e", "/etc/x", "x"}, empty_home).status, 0);
  // A home that is not UTF-8 is no home, even where its bytes begin a path.
  RunOptions bad_home;
  bad_home.home = "/h\xC3";
  ASSERT_EQ(plim({"add", "b", "/h\xC3\xA9/x", "d"}, bad_home).status, 0);
  expect_run(plim({"show", "e"}), "[e]\nSource: ~/etc/x\nTarget: ~x\nMode  : link\n", "", 0);
  expect_run(plim({"show", "b"}), "[b]\nSource: /h\xC3\xA9/x\nTarget: d\nMode  : link\n", "", 0);
}

TEST_F(CliProfileTest, NamedPipeAtTheProfilePathDoesNotHang) {
  std::filesystem::create_directories(work_ + "/.plim");
  ASSERT_EQ(mkfifo((work_ + "/.plim/default.toml").c_str(), 0644), 0);
  expect_run(plim({"list"}), "", "Profile [default]: Failed to read\n", 1);
  expect_run(plim({"add", "r", "s", "d"}), "", "Profile [default]: Failed to read\n", 1);
}

TEST_F(CliProfileTest, UnprivilegedUserCannotLoseAProfile) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to set up files another user owns";
  if (!can_drop_privileges())
    GTEST_SKIP() << "setpriv is not installed";
  ASSERT_EQ(plim({"add", "r", "s", "d"}).status, 0);
  std::string before = profile_text();
  chmod(work_.c_str(), 0777);
  // A read-only .plim: no temporary file can be made beside the profile, and
  // the profile itself may not be written.
  chmod((work_ + "/.plim").c_str(), 0555);
  expect_run(plim({"add", "x", "s", "d"}, unprivileged()), "Add [x]\n",
             "Profile [default]: Failed to write\n", 1);
  EXPECT_EQ(profile_text(), before);
  // A profile file this user may not write is not replaced either, though
  // the directory would allow it.
  chmod((work_ + "/.plim").c_str(), 0777);
  chmod((work_ + "/.plim/default.toml").c_str(), 0444);
  expect_run(plim({"add", "x", "s", "d"}, unprivileged()), "Add [x]\n",
             "Profile [default]: Failed to write\n", 1);
  EXPECT_EQ(profile_text(), before);
  // An unreadable profile is an error, never an empty profile to overwrite.
  chmod((work_ + "/.plim").c_str(), 0777);
  chmod((work_ + "/.plim/default.toml").c_str(), 0);
  expect_run(plim({"list"}, unprivileged()), "", "Profile [default]: Failed to read\n", 1);
  expect_run(plim({"add", "x", "s", "d"}, unprivileged()), "",
             "Profile [default]: Failed to read\n", 1);
  EXPECT_EQ(profile_text(), before);
}

// A profile its team may write, in a .plim that the team may not: no
// temporary file can be made beside it, so it is written in place, keeping
// its owner, group and bits.
TEST_F(CliProfileTest, TeamProfileInReadOnlyDirectoryIsWrittenInPlace) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to set up files another user owns";
  if (!can_drop_privileges())
    GTEST_SKIP() << "setpriv is not installed";
  ASSERT_EQ(plim({"add", "r", "s", "d"}).status, 0);
  const std::string profile = work_ + "/.plim/default.toml";
  chmod(work_.c_str(), 0777);
  chmod((work_ + "/.plim").c_str(), 0755);
  ASSERT_EQ(chown(profile.c_str(), 0, 4242), 0);
  chmod(profile.c_str(), 0664);
  RunOptions member;
  member.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--groups=4242"};

  expect_run(plim({"add", "x", "s", "d"}, member), "Add [x]\n", "", 0);
  expect_run(plim({"list"}), "r\nx\n", "", 0);
  struct stat info {};
  ASSERT_EQ(stat(profile.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 4242u);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
  EXPECT_EQ(entries(work_ + "/.plim"), std::set<std::string>{"default.toml"});
}

TEST_F(CliProfileTest, NoPasswordEntryLeavesPathsAsTyped) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to run as a user without an entry";
  if (!can_drop_privileges())
    GTEST_SKIP() << "setpriv is not installed";
  chmod(work_.c_str(), 0777);
  RunOptions nobody;
  nobody.wrapper = {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"};
  nobody.home_mode = HomeMode::unset;
  expect_run(plim({"add", "r", "/root/x", "~/y"}, nobody), "Add [r]\n", "", 0);
  expect_run(plim({"show", "r"}), "[r]\nSource: /root/x\nTarget: ~/y\nMode  : link\n", "", 0);
}

// Every profile that can be read can be saved, up to the longest file name
// a directory entry allows.
TEST_F(CliProfileTest, LongestProfileNamesSave) {
  for (std::size_t length : {239u, 250u}) {
    const std::string name(length, 'p');
    expect_run(plim({"add", "-p", name, "r", "s", "d"}), "Add [r]\n", "", 0);
    expect_run(plim({"add", "-p", name, "x", "s", "d"}), "Add [x]\n", "", 0);
    expect_run(plim({"del", "-p", name, "r"}), "Delete [r]\n", "", 0);
    expect_run(plim({"list", "-p", name}), "x\n", "", 0);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_ + "/.plim"),
                          std::filesystem::directory_iterator()),
            2);
}

// A file's reported size is not trusted for memory: a sparse terabyte is
// refused at once, and nothing is written over it.
TEST_F(CliProfileTest, HugeSparseProfileFailsToRead) {
  std::filesystem::create_directories(work_ + "/.plim");
  const std::string profile = work_ + "/.plim/default.toml";
  write_file(profile, "");
  ASSERT_EQ(truncate(profile.c_str(), off_t{1} << 40), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"apply"}, {"add", "r", "s", "d"}})
    expect_run(plim(args), "", "Profile [default]: Failed to read\n", 1);
  struct stat info {};
  ASSERT_EQ(stat(profile.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, off_t{1} << 40);
}

// On a terminal, the names, paths and causes that a profile's writer chose
// are shown escaped as `ls -b` shows them, so that none can retitle the
// window or erase a line (C0, DEL, C1 in UTF-8, and a backslash doubled);
// into a pipe they are the bytes themselves. Standard output and standard
// error each, through a pseudo-terminal of its own.
TEST_F(CliProfileTest, TerminalsAreShownControlCharactersEscaped) {
  const std::string name = "ok\x1b]0;TITLE\a\x1b[2K\xc2\x9b\\\t\x7f\xc3\xa9";
  const std::string name_shown = "ok\\033]0;TITLE\\a\\033[2K\\302\\233\\\\\\t\\177\xc3\xa9";
  const std::string dst = home_ + "/d\x1b[2K";
  const std::string dst_shown = home_ + "/d\\033[2K";
  std::filesystem::create_directories(work_ + "/.plim");
  write_file(work_ + "/.plim/default.toml",
             "[\"ok\\u001b]0;TITLE\\u0007\\u001b[2K\\u009b\\\\\\t\\u007f\\u00e9\"]\n"
             "src = \"~/s\"\ndst = \"~/d\\u001b[2K\"\nmode = \"link\"\n\n"
             "[\"x\\n\"]\nsrc = \"~/no\\u0085\"\ndst = \"~/e\"\nmode = \"link\"\n");
  write_file(home_ + "/s", "s");
  struct Case {
    std::vector<std::string> args;
    std::string out, out_shown, err, err_shown;
  };
  const std::vector<Case> cases = {
      {{"list"}, name + "\nx\n\n", name_shown + "\nx\\n\n", "", ""},
      {{"show", name},
       "[" + name + "]\nSource: ~/s\nTarget: ~/d\x1b[2K\nMode  : link\n",
       "[" + name_shown + "]\nSource: ~/s\nTarget: ~/d\\033[2K\nMode  : link\n",
       "",
       ""},
      {{"apply"},
       "Linkto: [" + name + "] > " + dst + "\n",
       "Linkto: [" + name_shown + "] > " + dst_shown + "\n",
       "Skiped: [x\n] source " + home_ + "/no\xc2\x85 not exists\n",
       "Skiped: [x\\n] source " + home_ + "/no\\302\\205 not exists\n"},
      {{"del", "y\x1b"}, "", "", "Rule [y\x1b]: Not found\n", "Rule [y\\033]: Not found\n"},
      {{"add", "-o", "a\x1b", "s", "d"}, "Add [a\x1b]\n", "Add [a\\033]\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::filesystem::remove(dst);
    RunResult piped = plim(c.args);
    EXPECT_EQ(piped.out, c.out);
    EXPECT_EQ(piped.err, c.err);
    std::filesystem::remove(dst);
    RunOptions terminal;
    terminal.out_on_terminal = true;
    terminal.err_on_terminal = true;
    RunResult shown = plim(c.args, terminal);
    EXPECT_EQ(shown.out, c.out_shown);
    EXPECT_EQ(shown.err, c.err_shown);
    EXPECT_EQ(shown.status, piped.status);
  }
}

}  // namespace
}  // namespace plim
