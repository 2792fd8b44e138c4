/*
 * Checks how plim turns a command line into a command record or an exit with its text, stream and
 * status, and how it derives the program name and lays out help entries. Most tests are tables of
 * arguments with an expected text. parse() puts a program name in front and calls
 * parse_command_line, describe() flattens the outcome, and check() compares the two strings. The
 * expected side comes from small builders: those for records go through the same describe(), while
 * those for exits spell out the message text. Tests about the program name, invalid UTF-8 or
 * random input bypass check() and look at the outcome or the argv directly.
 */
#include "args.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "help_texts.h"

namespace plim {
namespace {

// Outcomes are compared as one line of text each, so that a mismatch shows
// the whole record or the whole output at once.
std::string describe(const Command& command) {
  // std::visit needs an overload for every alternative of Command, so a new command does not
  // compile here until it gets its own line of text.
  struct Describe {
    std::string operator()(const AddCommand& c) const {
      return "add rule=" + c.rule + " src=" + c.src + " dst=" + c.dst +
             " mode=" + rule_mode_text(c.mode) + " profile=" + c.profile +
             " overwrite=" + (c.overwrite ? "on" : "off");
    }
    std::string operator()(const DelCommand& c) const {
      return "del rule=" + c.rule + " profile=" + c.profile;
    }
    std::string operator()(const ShowCommand& c) const {
      return "show rule=" + c.rule + " profile=" + c.profile;
    }
    std::string operator()(const ListCommand& c) const { return "list profile=" + c.profile; }
    std::string operator()(const ApplyCommand& c) const { return "apply profile=" + c.profile; }
  };
  return std::visit(Describe{}, command);
}

// An exit becomes its stream and status on a first line and then its text byte for byte, so a lost
// or doubled line break at the end fails a comparison too. std::get throws if the outcome holds
// neither a CommandLine nor a ParseExit.
std::string describe(const ParseOutcome& outcome) {
  if (const auto* line = std::get_if<CommandLine>(&outcome))
    return describe(line->command);
  const auto& exit = std::get<ParseExit>(outcome);
  return std::string(exit.to_stdout ? "stdout" : "stderr") + " status " +
         std::to_string(exit.status) + "\n" + exit.text;
}

// The default arguments stand for what the parser must fill in: add("r", "s", "d") expects link
// mode, the profile "default" and overwrite off. Changing one here changes what every case that
// leaves it out asserts.
std::string add(const std::string& rule, const std::string& src, const std::string& dst,
                RuleMode mode = RuleMode::link, const std::string& profile = "default",
                bool overwrite = false) {
  return describe(Command{AddCommand{rule, src, dst, mode, profile, overwrite}});
}
std::string del(const std::string& rule, const std::string& profile = "default") {
  return describe(Command{DelCommand{rule, profile}});
}
std::string show(const std::string& rule, const std::string& profile = "default") {
  return describe(Command{ShowCommand{rule, profile}});
}
std::string list(const std::string& profile = "default") {
  return describe(Command{ListCommand{profile}});
}
std::string apply(const std::string& profile = "default") {
  return describe(Command{ApplyCommand{profile}});
}

using test::kAddHelp;
using test::kApplyHelp;
using test::kDelHelp;
using test::kListHelp;
using test::kShowHelp;
using test::kTopHelp;

// The help constants are written without the final line break, which is added here.
std::string help(const std::string& text) {
  return "stdout status 0\n" + text + "\n";
}

// The run-again line follows `text` after one line break. A message that itself ends in a line
// break therefore gets a blank line before it, as unrecognized("x") does, while kHelpNotLast has
// none. The name "plim" is fixed, so this fits only outcomes parsed with parse()'s default argv0.
std::string fails(const std::string& text) {
  return "stderr status 1\n" + text + "\nRun plim --help for more information.\n";
}
std::string unrecognized(const std::string& argument) {
  return fails("Unrecognized argument: " + argument + "\n");
}
// `option` is the spelling used on the command line, so "-p" and "--profile" give different
// messages for the same option.
std::string missing_value(const std::string& option) {
  return fails("No value provided for option '" + option + "'.\n");
}
std::string bad_value(const std::string& option, const std::string& value,
                      const std::string& reason) {
  return fails("Error parsing option '" + option + "' with value '" + value + "': " + reason +
               "\n");
}
const std::string kHelpNotLast = fails("Trailing arguments are not allowed after `help`.");
const std::string kMissingCommand = fails(test::kMissingCommandText);

// `args` is taken by value because the program name is inserted at its front: parse_command_line
// expects a whole argv, with the name as element 0.
ParseOutcome parse(std::vector<std::string> args, const std::string& argv0 = "plim") {
  args.insert(args.begin(), argv0);
  return parse_command_line(args);
}

// The brackets keep empty arguments and blanks visible in a failure message: "add", "" and "a b"
// show as [add][][a b].
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args)
    text += "[" + arg + "]";
  return text;
}

struct Case {
  std::vector<std::string> args;  // after the program name
  std::string expected;
};

// EXPECT_EQ lets the remaining cases run after a mismatch. All cases fail at the same source line,
// so the joined arguments are what tells them apart.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(describe(parse(c.args)), c.expected) << joined(c.args);
}

// Options may stand before, between or after the positionals. A repeated -o is accepted, unlike a
// repeated -m or -p. A "--" before the command ends only the top level's options, so "-- del -p q
// r" still reads -p as an option of del. Within a command the first "--" is consumed and a second
// one is a value: "add r -o -- -- d" has "--" as its src.
TEST(ArgsTest, RecordsTakeValuesAndDefaults) {
  check({
      {{"add", "r", "s", "d"}, add("r", "s", "d")},
      {{"add", "-o", "-p", "work", "r", "s", "d", "-m", "copy"},
       add("r", "s", "d", RuleMode::copy, "work", true)},
      {{"add", "r", "--mode", "copy", "s", "--overwrite", "d", "--profile", "p"},
       add("r", "s", "d", RuleMode::copy, "p", true)},
      {{"add", "r", "s", "d", "-m", "link"}, add("r", "s", "d")},
      {{"add", "r", "s", "d", "-o", "-o"}, add("r", "s", "d", RuleMode::link, "default", true)},
      {{"add", "", "", ""}, add("", "", "")},
      {{"add", " R ", "~/a b", "/x/"}, add(" R ", "~/a b", "/x/")},
      {{"del", "r", "-p", "x"}, del("r", "x")},
      {{"show", "--profile", "", "r"}, show("r", "")},
      {{"list"}, list()},
      {{"apply", "--profile", "work"}, apply("work")},
      // An option's value is taken whatever it looks like.
      {{"list", "-p", "--help"}, list("--help")},
      {{"list", "-p", "help"}, list("help")},
      {{"list", "-p", "--"}, list("--")},
      {{"apply", "-p", "-o"}, apply("-o")},
      // After "--" everything is positional, and the top level's "--" is dropped.
      {{"add", "--", "-r", "s", "d"}, add("-r", "s", "d")},
      {{"add", "--", "help", "s", "d"}, add("help", "s", "d")},
      {{"add", "r", "--", "s", "-o"}, add("r", "s", "-o")},
      {{"add", "r", "-o", "--", "--", "d"}, add("r", "--", "d", RuleMode::link, "default", true)},
      {{"--", "list"}, list()},
      {{"--", "del", "-p", "q", "r"}, del("r", "q")},
  });
}

// A help request wins over positionals that are still missing, as in "add r help s", and may be
// followed by positionals that the command has room for, by another help or by "--". In "add help
// -- -x" the "-x" is a positional because of the "--", so it does not count as an option trailing
// after help.
TEST(ArgsTest, HelpAtEveryLevelAndPosition) {
  check({
      {{"help"}, help(kTopHelp)},
      {{"--help"}, help(kTopHelp)},
      {{"help", "help"}, help(kTopHelp)},
      {{"help", "--"}, help(kTopHelp)},
      {{"help", "add"}, help(kAddHelp)},
      {{"--help", "add"}, help(kAddHelp)},
      {{"add", "help"}, help(kAddHelp)},
      {{"add", "--help"}, help(kAddHelp)},
      {{"add", "r", "s", "d", "--help"}, help(kAddHelp)},
      {{"add", "help", "r", "s", "d"}, help(kAddHelp)},
      {{"add", "r", "help", "s"}, help(kAddHelp)},
      {{"add", "-m", "copy", "help"}, help(kAddHelp)},
      {{"add", "help", "--", "-x"}, help(kAddHelp)},
      {{"help", "--", "add"}, help(kAddHelp)},
      {{"del", "help"}, help(kDelHelp)},
      {{"help", "show"}, help(kShowHelp)},
      {{"show", "--help"}, help(kShowHelp)},
      {{"list", "help", "--help"}, help(kListHelp)},
      {{"apply", "help"}, help(kApplyHelp)},
  });
}

// Names match whole and with their case, and an option's value must be a separate argument:
// "--mode=copy", "-mcopy" and the bundle "-op" are all unknown. Asking for help does not excuse a
// surplus positional: "list help extra" fails because list takes none, where "add help r s d"
// prints help. After "--" the word help is an ordinary argument.
TEST(ArgsTest, UnrecognizedArguments) {
  check({
      {{"frob"}, unrecognized("frob")},
      {{"Add"}, unrecognized("Add")},
      {{"ad"}, unrecognized("ad")},
      {{"adds"}, unrecognized("adds")},
      {{""}, unrecognized("")},
      {{"help", "frob"}, unrecognized("frob")},
      {{"list", "help", "extra"}, unrecognized("extra")},
      {{"-p", "work", "list"}, unrecognized("-p")},
      {{"add", "r", "s", "d", "--mode=copy"}, unrecognized("--mode=copy")},
      {{"add", "r", "s", "d", "-mcopy"}, unrecognized("-mcopy")},
      {{"add", "r", "s", "d", "-op"}, unrecognized("-op")},
      {{"add", "r", "s", "d", "--MODE", "copy"}, unrecognized("--MODE")},
      {{"list", "-h"}, unrecognized("-h")},
      {{"list", "-m", "copy"}, unrecognized("-m")},
      {{"add", "r", "s", "d", "e"}, unrecognized("e")},
      {{"list", "x"}, unrecognized("x")},
      {{"list", ""}, unrecognized("")},
      {{"list", "--", "help"}, unrecognized("help")},
      {{"--", "help"}, unrecognized("help")},
      {{"--", "--help"}, unrecognized("--help")},
      {{"--", "--"}, unrecognized("--")},
      // A command name is matched at the top level only.
      {{"list", "add"}, unrecognized("add")},
      // A lone "-" is no positional: it begins with "-" and names no option.
      {{"add", "-", "s", "d"}, unrecognized("-")},
      {{"del", "-"}, unrecognized("-")},
  });
}

// The short and long spelling share one value, and a second one is refused even when it is equal.
// The duplicate is found before the value is judged, so "-m copy --mode bogus" reports a duplicate
// and not an invalid mode. A missing value comes earlier still: "-p a -p" lacks a value. A bad
// value also wins over missing positionals, as "add -m Copy" shows.
TEST(ArgsTest, OptionValueFailures) {
  const std::string dup = "duplicate values provided";
  check({
      {{"list", "-p"}, missing_value("-p")},
      {{"add", "r", "s", "d", "--mode"}, missing_value("--mode")},
      {{"add", "r", "s", "d", "-m", "Copy"}, bad_value("-m", "Copy", "Invalid mode")},
      {{"add", "r", "s", "d", "-m", "COPY"}, bad_value("-m", "COPY", "Invalid mode")},
      {{"add", "r", "s", "d", "--mode", ""}, bad_value("--mode", "", "Invalid mode")},
      {{"add", "r", "s", "d", "-m", "copy "}, bad_value("-m", "copy ", "Invalid mode")},
      {{"add", "r", "s", "d", "-m", "link", "-m", "link"}, bad_value("-m", "link", dup)},
      {{"add", "r", "s", "d", "-m", "copy", "--mode", "bogus"}, bad_value("--mode", "bogus", dup)},
      {{"list", "-p", "a", "-p", "b"}, bad_value("-p", "b", dup)},
      {{"list", "-p", "a", "--profile", "b"}, bad_value("--profile", "b", dup)},
      {{"del", "--profile", "a", "r", "-p", "a"}, bad_value("-p", "a", dup)},
      {{"list", "-p", "a", "-p"}, missing_value("-p")},
      // The first failure from the left wins.
      {{"add", "r", "s", "d", "-m", "Copy", "-x"}, bad_value("-m", "Copy", "Invalid mode")},
      {{"add", "r", "s", "d", "-x", "-m", "Copy"}, unrecognized("-x")},
      {{"add", "-m", "Copy"}, bad_value("-m", "Copy", "Invalid mode")},
  });
}

// Once help was asked for, a following argument that begins with "-" gives the trailing-arguments
// error whether the command knows the option or not: "list help -h" ends here, while "list -h"
// alone is unrecognized. Missing positionals are listed in declared order, and options do not
// count towards them.
TEST(ArgsTest, HelpNotLastAndMissingParts) {
  // `names` brings its own line breaks and indent, one "\n    name" for each missing positional.
  auto missing = [](const std::string& names) {
    return fails("Required positional arguments not provided:" + names + "\n");
  };
  check({
      {{"add", "help", "-p", "x"}, kHelpNotLast},
      {{"help", "add", "-m", "copy"}, kHelpNotLast},
      {{"help", "-p"}, kHelpNotLast},
      {{"list", "help", "-h"}, kHelpNotLast},
      {{"add", "r", "s", "d", "--help", "-o"}, kHelpNotLast},
      {{}, kMissingCommand},
      {{"--"}, kMissingCommand},
      {{"add"}, missing("\n    rule\n    src\n    dst")},
      {{"add", "r", "s"}, missing("\n    dst")},
      {{"add", "-o", "r"}, missing("\n    src\n    dst")},
      {{"del"}, missing("\n    rule")},
      {{"show", "-p", "x"}, missing("\n    rule")},
  });
}

// Trailing slashes and "." components are skipped, so "a//prog//./" gives "prog". Where no plain
// name is left at the end ("..", ".", the root or an empty string), the whole argument comes back
// unchanged, as "a/.." does.
TEST(ArgsTest, ProgramNameIsLastPathComponent) {
  struct NameCase {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"/usr/local/bin/prog", "prog"},
      {"./prog", "prog"},
      {"prog/", "prog"},
      {"prog", "prog"},
      {"a//prog//./", "prog"},
      {"../prog", "prog"},
      {"..", ".."},
      {"a/..", "a/.."},
      {"/", "/"},
      {"//", "//"},
      {".", "."},
      {"./", "./"},
      {"", ""},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(program_name(c.argv0), c.name) << c.argv0;
}

TEST(ArgsTest, ProgramNameInUsageAndRunAgainLines) {
  const std::string argv0 = "/usr/local/bin/prog";
  auto add_help = std::get<ParseExit>(parse({"add", "--help"}, argv0));
  // Compares the first line alone, where the program name appears; the rest of the help is covered
  // by the help cases.
  EXPECT_EQ(add_help.text.substr(0, add_help.text.find('\n')),
            "Usage: prog add <rule> <src> <dst> [-m <mode>] [-p <profile>] [-o]");
  // The run-again line names the program alone, also at a command's level.
  auto failed = std::get<ParseExit>(parse({"show"}, argv0));
  // Written out in full because fails() always names plim.
  EXPECT_EQ(failed.text,
            "Required positional arguments not provided:\n    rule\n\n"
            "Run prog --help for more information.\n");
}

// The whole argv is checked, the program name included, before any argument is interpreted. A
// sequence cut short becomes one U+FFFD for all its bytes, so "a\xE2\x82z" shows one between a and
// z. Bytes that cannot begin or continue a valid form are replaced singly: ED A0 80 gives three,
// because A0 may not follow ED.
TEST(ArgsTest, InvalidUtf8AnywhereEndsTheRunFirst) {
  const std::string fffd = "\xEF\xBF\xBD";
  // This failure has no run-again line, so fails() does not fit it.
  auto invalid = [](const std::string& shown) {
    return "stderr status 1\nInvalid utf8: " + shown + "\n";
  };
  // Unlike Case, `argv` holds the program name too, since that name is itself under test. In a new
  // case, the character after a \x escape must not be a hex digit, or the compiler takes it into
  // the escape.
  struct Utf8Case {
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {{"plim", "add", "r", "s\xFF", "d"}, invalid("s" + fffd)},
      {{"pl\xC3im", "--help"}, invalid("pl" + fffd + "im")},
      // Checked before the parse would fail on "frob" or print help.
      {{"plim", "frob", "\xC0\xAF"}, invalid(fffd + fffd)},
      {{"plim", "--help", "x\xE2\x82"}, invalid("x" + fffd)},
      // The first bad element is the one shown.
      {{"plim", "a\xE2\x82z", "b\xFE"}, invalid("a" + fffd + "z")},
      {{"plim", "list", "-p", "\xED\xA0\x80\xC3\xA9"}, invalid(fffd + fffd + fffd + "\xC3\xA9")},
      // Four-byte forms end at F4 8F BF BF and begin at F0 90 80 80: lead bytes
      // F5 to FF and the overlong forms below them are bad, each byte alone.
      {{"plim", "add", "\xF5\x80\x80\x80", "s", "d"}, invalid(fffd + fffd + fffd + fffd)},
      {{"plim", "add", "r", "\xF7\xBF\xBF\xBF", "d"}, invalid(fffd + fffd + fffd + fffd)},
      {{"plim", "list", "-p", "\xF8\x88\x80\x80\x80"}, invalid(fffd + fffd + fffd + fffd + fffd)},
      {{"plim", "show", "\xFF"}, invalid(fffd)},
      {{"plim", "show", "\xF0\x80\x80\x80"}, invalid(fffd + fffd + fffd + fffd)},
      {{"plim", "show", "\xF0\x8F\xBF\xBF"}, invalid(fffd + fffd + fffd + fffd)},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(describe(parse_command_line(c.argv)), c.expected) << joined(c.argv);
  }
  // Reachable only by a direct call, as parse() always adds a name.
  EXPECT_EQ(describe(parse_command_line({})), "stderr status 1\nNo program name, argv is empty\n");
}

TEST(ArgsTest, ThousandsOfArguments) {
  std::vector<std::string> args = {"add", "r", "s", "d"};
  args.insert(args.end(), 5000, "-o");
  EXPECT_EQ(describe(parse(args)), add("r", "s", "d", RuleMode::link, "default", true));
  EXPECT_EQ(describe(parse(std::vector<std::string>(5000, "help"))), help(kTopHelp));
  // show takes one positional, so the first "x" is the rule and the second is the one reported.
  std::vector<std::string> positionals(5000, "x");
  positionals.insert(positionals.begin(), "show");
  EXPECT_EQ(describe(parse(positionals)), unrecognized("x"));
}

// Any vector of arguments ends in one well-formed outcome.
TEST(ArgsTest, RandomCommandLinesEndInOneOutcome) {
  const std::vector<std::string> pool = {
      "add",  "del", "show",      "list", "apply",  "help",    "--help",      "--",
      "-",    "-p",  "--profile", "-m",   "--mode", "-o",      "--overwrite", "copy",
      "link", "",    "x",         "-x",   "\xFF",   "\xC3\xA9"};
  // The fixed seed repeats the same command lines in every run. The standard defines the sequence
  // of mt19937 but not that of its distributions, so plain remainders keep the lines equal across
  // libraries too.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> argv = {"plim"};
    std::size_t count = random() % 8;
    for (std::size_t i = 0; i < count; ++i)
      argv.push_back(pool[random() % pool.size()]);
    ParseOutcome outcome = parse_command_line(argv);
    // A parsed command passes without further checks; the rules below concern exits.
    if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
      EXPECT_EQ(exit->status, exit->to_stdout ? 0 : 1) << joined(argv);
      // ASSERT stops the test here because back() on an empty string is undefined.
      ASSERT_FALSE(exit->text.empty()) << joined(argv);
      EXPECT_EQ(exit->text.back(), '\n') << joined(argv);
    }
  }
}

// A name is indented by two and its description starts at column 20: with seventeen characters 2 +
// 17 = 19 leaves one blank, with eighteen none.
TEST(ArgsTest, HelpEntryLayout) {
  EXPECT_EQ(format_help_entry("add", "add rule"), "  add               add rule\n");
  // Seventeen characters still leave one blank before column 20.
  EXPECT_EQ(format_help_entry("seventeen-chars-x", "d"), "  seventeen-chars-x d\n");
  // A name that reaches column 20 stands alone.
  EXPECT_EQ(format_help_entry("eighteen-chars-xyz", "d"),
            "  eighteen-chars-xyz\n                    d\n");
  // Characters, not bytes, decide: seventeen characters in eighteen bytes.
  EXPECT_EQ(format_help_entry("\xC3\xA9-sixteen-chars..", "d"), "  \xC3\xA9-sixteen-chars.. d\n");
  // Words fill the line up to column 80 exactly, then wrap to column 20.
  const std::string indent(20, ' ');
  // Five of these words, five blanks and ten letters make 60 characters, which from column 20
  // reach column 80.
  const std::string nine = "abcdefghi";
  // Five words and one of ten letters end exactly at column 80.
  const std::string line = nine + " " + nine + " " + nine + " " + nine + " " + nine + " abcdefghij";
  EXPECT_EQ(format_help_entry("x", line), "  x" + std::string(17, ' ') + line + "\n");
  EXPECT_EQ(format_help_entry("x", line + " z"),
            "  x" + std::string(17, ' ') + line + "\n" + indent + "z\n");
  // A word longer than the room still goes on a line of its own.
  const std::string long_word(70, 'w');
  // The 70 letters exceed the 60 available, yet the word is not broken: it runs past column 80 and
  // "b" starts the next line.
  EXPECT_EQ(format_help_entry("x", "a " + long_word + " b"),
            "  x" + std::string(17, ' ') + "a\n" + indent + long_word + "\n" + indent + "b\n");
  // A long name and a long description together.
  EXPECT_EQ(format_help_entry(std::string(20, 'n'), line + " z"),
            "  " + std::string(20, 'n') + "\n" + indent + line + "\n" + indent + "z\n");
}

}  // namespace
}  // namespace plim
