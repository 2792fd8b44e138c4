// End-to-end runs of the built binary for what the command line prints by
// itself: help, parse failures and an unreadable argument vector.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "help_texts.h"
#include "test_util.h"

namespace plim::test {
namespace {

class CliTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const std::string& argv0 = "plim") {
    RunOptions options;
    options.args = std::move(args);
    options.argv0 = argv0;
    options.cwd = dir_.path();
    options.home = dir_.path();
    return run_plim(options);
  }

  // Nothing may be written by help or a parse failure.
  void expect_no_profile_written() { EXPECT_FALSE(exists(dir_ / ".plim")); }

  ScopedTempDir dir_;
};

std::string run_again(const std::string& program) {
  return "\nRun " + program + " --help for more information.\n";
}

TEST_F(CliTest, TopLevelHelpOnStandardOutput) {
  // Help ends with an empty line.
  expect_run(run({"--help"}), kTopHelp + "\n", "", 0);
}

TEST_F(CliTest, CommandHelpRunsNoHandler) {
  expect_run(run({"help", "show"}), kShowHelp + "\n", "", 0);
  expect_run(run({"show", "r", "--help"}), kShowHelp + "\n", "", 0);
  RunResult add_help = run({"add", "r", "s", "d", "help"});
  EXPECT_EQ(add_help.out.substr(0, add_help.out.find('\n')),
            "Usage: plim add <rule> <src> <dst> [-m <mode>] [-p <profile>] [-o]");
  EXPECT_EQ(add_help.status, 0);
  expect_no_profile_written();
}

TEST_F(CliTest, ParseFailuresOnStandardError) {
  expect_run(run({"frob"}), "", "Unrecognized argument: frob\n" + run_again("plim"), 1);
  expect_run(run({"add", "r", "s", "d", "-m", "Copy"}), "",
             "Error parsing option '-m' with value 'Copy': Invalid mode\n" + run_again("plim"), 1);
  // The help-not-last text has no newline of its own: no empty line follows it.
  expect_run(run({"add", "help", "-p", "x"}), "",
             "Trailing arguments are not allowed after `help`.\n"
             "Run plim --help for more information.\n",
             1);
  expect_run(run({}), "", kMissingCommandText + run_again("plim"), 1);
  expect_no_profile_written();
}

TEST_F(CliTest, ProgramNameFromFirstElement) {
  struct Case {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"/usr/local/bin/prog", "prog"},
      {"./prog", "prog"},
      {"prog/", "prog"},
      {"..", ".."},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    RunResult help = run({"list", "--help"}, c.argv0);
    EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "Usage: " + c.name + " list [-p <profile>]")
        << c.argv0;
    // The run-again line names the program alone, even at a command's level.
    expect_run(run({"del"}, c.argv0), "",
               "Required positional arguments not provided:\n    rule\n" + run_again(c.name), 1);
  }
}

TEST_F(CliTest, UnreadableArgumentVectorHasNoRunAgainLine) {
  expect_run(run({"add", "r", "s\xFF", "d"}), "", "Invalid utf8: s\xEF\xBF\xBD\n", 1);
  expect_run(run({"list"}, "pl\xC3"), "", "Invalid utf8: pl\xEF\xBF\xBD\n", 1);
  // An empty vector cannot be produced here: Linux hands a program started
  // with no arguments a single empty one.
  expect_no_profile_written();
}

}  // namespace
}  // namespace plim::test
