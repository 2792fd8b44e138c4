/*
 * Checks how home paths are shortened to a leading "~" and expanded again, mostly by running
 * tables of cases under a temporary HOME. A guard object sets the variable before the call, and
 * its destructor puts the old value back at the end of the scope. The environment belongs to the
 * whole process, so these tests must not run in parallel threads.
 */
#include "home.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace plim {
namespace {

// Sets HOME (or unsets it, for nullopt) for one test and restores it after.
class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<std::string>& value) {
    // Copied into a string because the pointer from getenv may go stale once setenv or unsetenv
    // runs.
    if (const char* old = std::getenv("HOME"))
      old_ = old;
    if (value) {
      setenv("HOME", value->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    // An empty optional means HOME was unset, which is not the same as set to "".
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct HomeCase {
  const char* home;
  const char* path;
  const char* contracted;
};

// The match is by characters, not path components: taking "/home/al" off "/home/alice/notes"
// leaves "ice/notes", hence "~ice/notes". An empty home is a prefix of any path, so "x" becomes
// "~x".
TEST(HomeTest, ContractReplacesAPlainTextPrefix) {
  const HomeCase cases[] = {
      {"/home/al", "/home/al/.vimrc", "~/.vimrc"},
      {"/home/al", "/home/al", "~"},
      {"/home/al", "/home/alice/notes", "~ice/notes"},
      {"/home/al", "/etc/hosts", "/etc/hosts"},
      {"/home/al", "dots/vimrc", "dots/vimrc"},
      {"/home/al", "/tmp/home/al/x", "/tmp/home/al/x"},
      {"/home/al", "/home/a", "/home/a"},
      {"/home/al/", "/home/al/x", "~x"},
      {"", "/etc/x", "~/etc/x"},
      {"", "x", "~x"},
      {"/home/\xFF", "/home/\xFF/x", "/home/\xFF/x"},  // not UTF-8: no home text
  };
  for (const HomeCase& c : cases) {
    ScopedHome home(std::string(c.home));
    EXPECT_EQ(contract_home(c.path), c.contracted) << c.home << " " << c.path;
  }
}

// The tilde is swapped for the home text as it stands: "~/x" under "/home/al/" gives
// "/home/al//x", double slash kept.
TEST(HomeTest, ExpandReplacesALeadingTilde) {
  const HomeCase cases[] = {
      // home, expanded, stored
      {"/home/al", "/home/al/.vimrc", "~/.vimrc"},
      {"/home/al", "/home/alx", "~x"},
      {"/home/al", "/home/al", "~"},
      {"/home/al", "/home/albob/x", "~bob/x"},
      {"/home/al", "/home/alice/notes", "~ice/notes"},
      {"/home/al", "x~", "x~"},
      {"/home/al", "./~/x", "./~/x"},
      {"/home/al", "", ""},
      {"/home/al/", "/home/al/x", "~x"},
      {"/home/al/", "/home/al//x", "~/x"},
      {"", "/etc/x", "~/etc/x"},
  };
  for (const HomeCase& c : cases) {
    ScopedHome home(std::string(c.home));
    Result<std::string> expanded = expand_home(c.contracted);
    ASSERT_TRUE(expanded.ok()) << c.contracted;
    EXPECT_EQ(*expanded, c.path) << c.home << " " << c.contracted;
  }
}

TEST(HomeTest, ExpandFailsOnlyForShorthandWithoutAUsableHome) {
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so this home is not valid
  // UTF-8.
  ScopedHome home(std::string("/home/\xC3"));
  Result<std::string> failed = expand_home("~/x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Error: Failed to expand ~ to home path");
  EXPECT_TRUE(failed.error().causes.empty());
  Result<std::string> plain = expand_home("/etc/x");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "/etc/x");
}

TEST(HomeTest, HomeDirReadsTheEnvironmentThenThePasswordDatabase) {
  {
    // An empty HOME counts as set and is returned unchanged, with no fallback.
    ScopedHome home(std::string(""));
    EXPECT_EQ(home_dir(), std::optional<std::string>(""));
  }
  {
    ScopedHome home(std::nullopt);
    std::optional<std::string> fallback = home_dir();
    // The test user has a password database entry on every machine we run on.
    ASSERT_TRUE(fallback.has_value());
    EXPECT_FALSE(fallback->empty());
  }
}

}  // namespace
}  // namespace plim
