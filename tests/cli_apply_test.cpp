// End-to-end runs of apply through the built binary.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim {
namespace {

using test::exists;
using test::expect_run;
using test::HomeMode;
using test::read_file;
using test::RunOptions;
using test::RunResult;
using test::ScopedTempDir;
using test::write_file;

// Each test lays out source files under home_ and a profile under work_, runs the binary with
// plim(), then compares its two output streams, exit status and the files left behind. What one
// run places stays on disk for the next run in the same test, so the order of runs matters: a
// first apply reports Copyto or Linkto, a repeat reports Copied or Linked.
class CliApplyTest : public test::PlimTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ + "/dotfiles");
    std::filesystem::create_directories(work_ + "/.plim");
  }

  void write_profile(const std::string& text) { write_file(profile_path_, text); }
  std::string profile() { return read_file(profile_path_); }

  // Built from the base class's dir_, which is constructed before this member. It has to name the
  // same file as work_ + "/.plim/default.toml", whose directory SetUp makes.
  std::string profile_path_ = dir_ / "work/.plim/default.toml";
};

// The error_code overload does not throw on a missing path or one that is no link. It gives an
// empty string, so the comparison in the caller fails with a readable message.
std::string link_content(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// Wrappers run without a search of PATH.
std::string setpriv_path() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (access(path, X_OK) == 0)
      return path;
  }
  // Callers take the empty string as a reason to skip the test.
  return "";
}

TEST_F(CliApplyTest, PlacesRulesInNameOrderThenFindsThemPlaced) {
  write_file(home_ + "/dotfiles/vimrc", "set nu\n");
  write_file(home_ + "/dotfiles/gitconfig", "[user]\n");
  // Written by hand, in a form the program would not write itself, so that
  // any rewrite of the file shows.
  write_profile(
      "# mine\n"
      "[vim]\nsrc = '~/dotfiles/vimrc'\ndst = \"~/.vimrc\"\nmode = \"link\"\n"
      "[git]   # copied\n"
      "src = \"~/dotfiles/gitconfig\"\ndst = \"~/.config/git/config\"\nmode = \"copy\"\n");
  const std::string before = profile();

  // The profile lists vim before git, yet git is expected first: the order comes from the names,
  // not from the file.
  expect_run(plim({"apply"}),
             "Copyto: [git] > " + home_ + "/.config/git/config\n" + "Linkto: [vim] > " + home_ +
                 "/.vimrc\n",
             "", 0);
  EXPECT_EQ(read_file(home_ + "/.config/git/config"), "[user]\n");
  EXPECT_EQ(link_content(home_ + "/.vimrc"), home_ + "/dotfiles/vimrc");
  EXPECT_EQ(profile(), before);

  expect_run(plim({"apply"}), "Copied: [git]\nLinked: [vim]\n", "", 0);
  EXPECT_EQ(profile(), before);
}

TEST_F(CliApplyTest, RulesMadeByAddAreApplied) {
  write_file(home_ + "/dotfiles/b", "b");
  write_file(home_ + "/dotfiles/a", "a");
  ASSERT_EQ(plim({"add", "b", home_ + "/dotfiles/b", home_ + "/b"}).status, 0);
  ASSERT_EQ(plim({"add", "a", home_ + "/dotfiles/a", home_ + "/a", "-m", "copy"}).status, 0);
  expect_run(plim({"apply"}), "Copyto: [a] > " + home_ + "/a\nLinkto: [b] > " + home_ + "/b\n", "",
             0);
}

// The first rule needs no home directory; a later one still finds it.
TEST_F(CliApplyTest, HomeFoundForARuleAfterOnesWithoutShorthand) {
  write_file(work_ + "/s", "s");
  write_file(home_ + "/dotfiles/b", "b");
  // The target out/a is relative, so it is printed as written and the file lands under work_.
  write_profile("[a]\nsrc = \"" + work_ + "/s\"\ndst = \"out/a\"\nmode = \"copy\"\n" +
                "[b]\nsrc = \"~/dotfiles/b\"\ndst = \"~/b\"\nmode = \"link\"\n");
  expect_run(plim({"apply"}), "Copyto: [a] > out/a\nLinkto: [b] > " + home_ + "/b\n", "", 0);
  EXPECT_EQ(read_file(work_ + "/out/a"), "s");
  EXPECT_EQ(link_content(home_ + "/b"), home_ + "/dotfiles/b");
}

TEST_F(CliApplyTest, GoesOnAfterFailedRulesAndEndsWithFailure) {
  write_file(home_ + "/dotfiles/a", "a");
  write_file(home_ + "/dotfiles/c", "c");
  // A regular file where rule d needs a directory, so making ~/file/sub fails with ENOTDIR.
  write_file(home_ + "/file", "");
  write_profile(
      "[a]\nsrc = \"~/dotfiles/a\"\ndst = \"~/out/a\"\nmode = \"link\"\n"
      "[b]\nsrc = \"~/dotfiles/missing\"\ndst = \"~/out/b\"\nmode = \"copy\"\n"
      "[c]\nsrc = \"~/dotfiles/c\"\ndst = \"~/out/c\"\nmode = \"copy\"\n"
      "[d]\nsrc = \"~/dotfiles/c\"\ndst = \"~/file/sub/d\"\nmode = \"link\"\n");
  const std::string a = "Linkto: [a] > " + home_ + "/out/a\n";
  const std::string b = "Skiped: [b] source " + home_ + "/dotfiles/missing not exists\n";
  const std::string c = "Copyto: [c] > " + home_ + "/out/c\n";
  const std::string d = "Skiped: [d] " + home_ + "/file/sub/d: Not a directory (os error 20)\n";

  // Both streams into one: the lines come in rule order.
  RunOptions merged;
  // With sh -c, the first word after the script becomes $0 and the rest "$@", so the script runs
  // the command it is given. Because of exec, the exit status is the program's own.
  merged.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  expect_run(plim({"apply"}, merged), a + b + c + d, "", 1);
  EXPECT_FALSE(exists(home_ + "/out/b"));

  const std::string again_a = "Linked: [a]\n";
  const std::string again_c = "Copied: [c]\n";
  // The placed rules go to standard output and the skipped ones to standard error. Rules that fail
  // again keep the status at 1 although nothing new was tried for a and c.
  expect_run(plim({"apply"}), again_a + again_c, b + d, 1);
}

TEST_F(CliApplyTest, EmptyProfileTouchesNothing) {
  expect_run(plim({"apply", "-p", "none"}), "", "Profile [none]: Empty profile\n", 1);
  // A profile file that exists but holds no rules gives the same message as the missing one above.
  write_profile("");
  expect_run(plim({"apply"}), "", "Profile [default]: Empty profile\n", 1);
  EXPECT_EQ(profile(), "");
  EXPECT_FALSE(exists(work_ + "/.plim/none.toml"));
}

TEST_F(CliApplyTest, HomeLookupFailureStopsTheWalk) {
  if (!test::running_as_root())
    GTEST_SKIP() << "needs root to run as a user without an entry";
  if (setpriv_path().empty())
    GTEST_SKIP() << "setpriv is not installed";
  // uid 54321 has no password database entry; with HOME unset no home is found.
  chmod(dir_.path().c_str(), 0755);
  // The other user must be able to create out/a here, or rule a would fail before the home lookup
  // is reached.
  chmod(work_.c_str(), 0777);
  write_file(work_ + "/s", "s");
  // Only b needs a home. Rule a shows that work done before the failure stays, and c, which could
  // be placed without a home, shows that nothing after it is tried.
  write_profile("[a]\nsrc = \"" + work_ + "/s\"\ndst = \"" + work_ + "/out/a\"\nmode = \"copy\"\n" +
                "[b]\nsrc = \"" + work_ + "/s\"\ndst = \"~/b\"\nmode = \"link\"\n" +
                "[c]\nsrc = \"" + work_ + "/s\"\ndst = \"" + work_ + "/c\"\nmode = \"link\"\n");
  RunOptions nobody;
  nobody.wrapper = {setpriv_path(), "--reuid=54321", "--regid=54321", "--clear-groups"};
  nobody.home_mode = HomeMode::unset;

  expect_run(plim({"apply"}, nobody), "Copyto: [a] > " + work_ + "/out/a\n",
             "Error: Failed to expand ~ to home path\n", 1);
  EXPECT_EQ(read_file(work_ + "/out/a"), "s");
  EXPECT_FALSE(exists(work_ + "/c"));
}

TEST_F(CliApplyTest, CopyCutShortLeavesNoPartialTarget) {
  const std::string content(1 << 20, 'x');
  write_file(home_ + "/dotfiles/big", content);
  write_profile("[big]\nsrc = \"~/dotfiles/big\"\ndst = \"~/out/big\"\nmode = \"copy\"\n");
  RunOptions limited;
  // 65536 bytes against a source of 1048576, so the copy fails after part of it could be written.
  limited.file_size_limit = 64 * 1024;

  expect_run(plim({"apply"}, limited), "",
             "Skiped: [big] " + home_ + "/out/big: File too large (os error 27)\n", 1);
  EXPECT_FALSE(exists(home_ + "/out/big"));

  // Copyto, not Copied: the failed run left nothing that could pass for a finished copy.
  expect_run(plim({"apply"}), "Copyto: [big] > " + home_ + "/out/big\n", "", 0);
  EXPECT_EQ(read_file(home_ + "/out/big"), content);
}

// A low open-file limit changes nothing: files are open only while one rule
// is placed, however many source directories a run meets.
TEST_F(CliApplyTest, LowOpenFileLimitChangesNoResult) {
  std::string text;
  std::string placed;
  std::string again;
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps each number at three digits, r100 to r139, so name order matches the
    // order in which the expected lines are built.
    std::string name = "r" + std::to_string(100 + i);
    std::string directory = "d" + std::to_string(i);
    std::filesystem::create_directories(home_ + "/dotfiles/" + directory);
    write_file(home_ + "/dotfiles/" + directory + "/f", name);
    text += (text.empty() ? "" : "\n") +
            ("[" + name + "]\nsrc = \"~/dotfiles/" + directory + "/f\"\ndst = \"~/out/" + name +
             "\"\nmode = \"" + (i % 2 == 0 ? "copy" : "link") + "\"\n");
    placed +=
        (i % 2 == 0 ? "Copyto: [" : "Linkto: [") + name + "] > " + home_ + "/out/" + name + "\n";
    again += (i % 2 == 0 ? "Copied: [" : "Linked: [") + name + "]\n";
  }
  write_profile(text);
  RunOptions limited;
  // Fewer than the 40 source directories, and standard input, output and error count too, so
  // keeping one descriptor per directory would run out.
  limited.open_files_limit = 16;

  expect_run(plim({"apply"}, limited), placed, "", 0);
  expect_run(plim({"apply"}, limited), again, "", 0);
  // Each source holds its own rule's name, so a mixed-up source would show. For r138, i is 38,
  // which is even, so this one is a copy.
  EXPECT_EQ(read_file(home_ + "/out/r138"), "r138");
}

}  // namespace
}  // namespace plim
