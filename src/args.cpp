/*
 * Turns an argument vector into either a filled command record or a finished text with its exit
 * status. The vector is checked as a whole first, then parsed from the left at the top level,
 * where a command word hands the remaining arguments to that command's own level. Options and
 * positionals write into a copy of the level's default record through function pointers held in
 * the tables. Help and failure texts are built as strings and returned, so nothing here prints or
 * exits. The tables are function-local statics, built on first use and only read afterwards.
 */
#include "args.h"

#include <cstddef>

#include "utf8.h"

namespace plim {

namespace {

// Every level is described by one Level: the parser and the help text read the
// same tables, so an option exists in both or in neither.

// Stores the value of an option in the record under construction, or fails
// with the reason that the value does not convert.
using StoreValue = Status (*)(Command& record, const std::string& value);
using SetSwitch = void (*)(Command& record);
using StorePositional = void (*)(Command& record, const std::string& value);

// In each table entry exactly one of the two function pointers is set: the parser tests
// `set_switch`, the help text tests `store_value`. The views refer to string literals, so they
// stay valid for the whole run.
struct OptionSpec {
  std::string_view short_form;
  // Must keep its leading "--", because the usage line cuts off the first two characters.
  std::string_view long_form;  // without "--" it names the value in the usage line
  std::string_view description;
  StoreValue store_value;  // set for an option with a value
  SetSwitch set_switch;    // set for a switch
};

// Positionals fill in table order. Storing one cannot report a failure, so any text is accepted,
// even an empty one.
struct PositionalSpec {
  std::string_view name;
  std::string_view description;
  StorePositional store;
};

// Declared ahead because a command points to its level while a level holds a list of commands.
struct Level;

struct CommandSpec {
  std::string_view name;
  const Level* level;  // its description is the command's description
};

struct Level {
  std::string_view description;
  // Must hold the same record type that the level's store functions name; otherwise their std::get
  // throws std::bad_variant_access.
  Command defaults;  // the record with every option at its default
  std::vector<PositionalSpec> positionals;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> commands;  // only the top level has commands
};

// The field is a template argument, so each instance is a plain function whose address fits the
// tables.
template <typename Record, std::string Record::*field>
void put_text(Command& record, const std::string& value) {
  std::get<Record>(record).*field = value;
}

template <typename Record, std::string Record::*field>
Status store_text(Command& record, const std::string& value) {
  put_text<Record, field>(record, value);
  return Status();
}

// A value that does not convert leaves the field at its earlier value and passes the reason up.
template <typename Record, RuleMode Record::*field>
Status store_mode(Command& record, const std::string& value) {
  Result<RuleMode> mode = parse_rule_mode(value);
  if (!mode)
    return mode.error();
  std::get<Record>(record).*field = *mode;
  return Status();
}

// Setting a flag twice changes nothing, which is why a repeated switch is accepted while a
// repeated option with a value is not.
template <typename Record, bool Record::*field>
void set_flag(Command& record) {
  std::get<Record>(record).*field = true;
}

template <typename Record>
PositionalSpec rule_positional() {
  return {"rule", "rule name", put_text<Record, &Record::rule>};
}

template <typename Record>
OptionSpec profile_option() {
  return {"-p", "--profile", "profile name", store_text<Record, &Record::profile>, nullptr};
}

const Level& add_level() {
  // Static, since the top level keeps a pointer to it.
  static const Level level{"add rule",
                           AddCommand{},
                           {rule_positional<AddCommand>(),
                            {"src", "source path", put_text<AddCommand, &AddCommand::src>},
                            {"dst", "target path", put_text<AddCommand, &AddCommand::dst>}},
                           {{"-m", "--mode", "apply method [copy, link]",
                             store_mode<AddCommand, &AddCommand::mode>, nullptr},
                            profile_option<AddCommand>(),
                            {"-o", "--overwrite", "overwrite existing rule", nullptr,
                             set_flag<AddCommand, &AddCommand::overwrite>}},
                           {}};
  return level;
}

const Level& del_level() {
  static const Level level{"del rule",
                           DelCommand{},
                           {rule_positional<DelCommand>()},
                           {profile_option<DelCommand>()},
                           {}};
  return level;
}

const Level& show_level() {
  static const Level level{"show rule information",
                           ShowCommand{},
                           {rule_positional<ShowCommand>()},
                           {profile_option<ShowCommand>()},
                           {}};
  return level;
}

const Level& list_level() {
  static const Level level{"list rules", ListCommand{}, {}, {profile_option<ListCommand>()}, {}};
  return level;
}

const Level& apply_level() {
  static const Level level{"apply rules", ApplyCommand{}, {}, {profile_option<ApplyCommand>()}, {}};
  return level;
}

// The top level's record is never completed: it always ends in a command's
// level, in help, or in a failure.
const Level& top_level() {
  // The defaults here hold an AddCommand, the variant's first alternative, merely because a record
  // must hold something.
  static const Level level{"A simple dotfile manager",
                           Command{},
                           {},
                           {},
                           {{"add", &add_level()},
                            {"del", &del_level()},
                            {"show", &show_level()},
                            {"list", &list_level()},
                            {"apply", &apply_level()}}};
  return level;
}

constexpr std::size_t kDescriptionColumn = 20;
constexpr std::size_t kLineWidth = 80;

// Characters, not bytes: continuation bytes take no column.
std::size_t columns(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx. For "é" (C3 A9), C3 masks to C0 and counts, A9
    // masks to 80 and does not, giving one column.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

// For the add level the usage line reads "<path> <rule> <src> <dst> [-m <mode>] [-p <profile>]
// [-o]".
std::string help_text(const Level& level, const std::string& command_path) {
  std::string text = "Usage: " + command_path;
  if (!level.commands.empty())
    text += " <command> [<args>]";
  for (const PositionalSpec& positional : level.positionals) {
    text += " <" + std::string(positional.name) + ">";
  }
  for (const OptionSpec& option : level.options) {
    text += " [" + std::string(option.short_form);
    if (option.store_value)
      text += " <" + std::string(option.long_form.substr(2)) + ">";
    text += "]";
  }
  text += "\n\n" + std::string(level.description) + "\n\n";
  if (!level.positionals.empty()) {
    text += "Positional Arguments:\n";
    for (const PositionalSpec& positional : level.positionals) {
      text += format_help_entry(positional.name, positional.description);
    }
    text += "\n";
  }
  text += "Options:\n";
  for (const OptionSpec& option : level.options) {
    text += format_help_entry(std::string(option.short_form) + ", " + std::string(option.long_form),
                              option.description);
  }
  // Help is recognised by the parser itself and stands in no option table, so its entry is added
  // by hand.
  text += format_help_entry("--help", "display usage information");
  if (!level.commands.empty()) {
    text += "\nCommands:\n";
    for (const CommandSpec& command : level.commands) {
      text += format_help_entry(command.name, command.level->description);
    }
  }
  return text;
}

// The entries already end in a newline; the extra one leaves a blank line after the help.
ParseExit help_exit(const Level& level, const std::string& command_path) {
  return ParseExit{true, help_text(level, command_path) + "\n", 0};
}

// Names the program alone, so a failure inside a command also points to the top level's help. A
// `text` that ends in its own newline gets a blank line before the closing one.
ParseExit failure(const std::string& program, const std::string& text) {
  return ParseExit{false, text + "\nRun " + program + " --help for more information.\n", 1};
}

std::string bad_value_text(const std::string& option, const std::string& value,
                           const std::string& reason) {
  return "Error parsing option '" + option + "' with value '" + value + "': " + reason + "\n";
}

// Positionals fill from the left, so all from `first_unfilled` on are missing: with only the rule
// given to add, the index is 1 and src and dst are listed.
std::string missing_arguments_text(const Level& level, std::size_t first_unfilled) {
  std::string text = "Required positional arguments not provided:";
  for (std::size_t i = first_unfilled; i < level.positionals.size(); ++i) {
    text += "\n    " + std::string(level.positionals[i].name);
  }
  return text + "\n";
}

std::string missing_command_text(const Level& level) {
  std::string text = "One of the following subcommands must be present:\n    help";
  for (const CommandSpec& command : level.commands)
    text += "\n    " + std::string(command.name);
  return text + "\n";
}

// Matches whole arguments only, so "--profile=x" or "-px" is not found. The result points into
// `level.options`, which lets the caller derive its index.
const OptionSpec* find_option(const Level& level, const std::string& text) {
  for (const OptionSpec& option : level.options) {
    if (text == option.short_form || text == option.long_form)
      return &option;
  }
  return nullptr;
}

const CommandSpec* find_command(const Level& level, const std::string& text) {
  for (const CommandSpec& command : level.commands) {
    if (text == command.name)
      return &command;
  }
  return nullptr;
}

// Parses argv[begin..] at `level`. `help` carries a help request made at the
// level above. The first failure from the left ends the parse.
ParseOutcome parse_level(const Level& level, const std::vector<std::string>& argv,
                         std::size_t begin, bool help, const std::string& program,
                         const std::string& command_path) {
  Command record = level.defaults;
  std::vector<bool> option_given(level.options.size(), false);
  bool options_ended = false;
  std::size_t next_positional = 0;
  for (std::size_t i = begin; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Parsing goes on after a help request, so that "help add" still reaches add and shows its
    // help. A rule named "help" has to come after "--".
    if (!options_ended && (arg == "help" || arg == "--help")) {
      help = true;
      continue;
    }
    // The emptiness test guards arg[0]; an empty argument is treated as a positional. A lone "-"
    // counts as an option.
    if (!options_ended && !arg.empty() && arg[0] == '-') {
      if (arg == "--") {
        options_ended = true;
        continue;
      }
      if (help)
        return failure(program, "Trailing arguments are not allowed after `help`.");
      const OptionSpec* option = find_option(level, arg);
      if (option == nullptr)
        return failure(program, "Unrecognized argument: " + arg + "\n");
      if (option->set_switch != nullptr) {
        option->set_switch(record);
        continue;
      }
      if (i + 1 == argv.size()) {
        return failure(program, "No value provided for option '" + arg + "'.\n");
      }
      // The value is taken whatever it looks like, even "--" or "help".
      const std::string& value = argv[++i];
      // The distance from the start of the table is the option's index. Both spellings share it,
      // so "-p a --profile b" is a duplicate.
      auto given = option_given.begin() + (option - level.options.data());
      // A repeated option fails before its value is looked at.
      if (*given)
        return failure(program, bad_value_text(arg, value, "duplicate values provided"));
      *given = true;
      Status stored = option->store_value(record, value);
      if (!stored)
        return failure(program, bad_value_text(arg, value, stored.error().message));
      continue;
    }
    // The command's level takes all remaining arguments, and "--" before the command does not
    // carry over to it. Command levels have empty command lists, so the recursion goes one level
    // deep.
    if (const CommandSpec* command = find_command(level, arg)) {
      return parse_level(*command->level, argv, i + 1, help, program,
                         program + " " + std::string(command->name));
    }
    if (next_positional < level.positionals.size()) {
      level.positionals[next_positional++].store(record, arg);
      continue;
    }
    return failure(program, "Unrecognized argument: " + arg + "\n");
  }
  // Tested before the missing-argument checks, so "add --help" needs no positionals.
  if (help)
    return help_exit(level, command_path);
  if (!level.commands.empty())
    return failure(program, missing_command_text(level));
  if (next_positional < level.positionals.size()) {
    return failure(program, missing_arguments_text(level, next_positional));
  }
  return CommandLine{std::move(record)};
}

}  // namespace

// The UTF-8 check covers every element before any text quotes one, and the empty check must come
// before argv[0] is read.
ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  for (const std::string& element : argv) {
    if (!is_valid_utf8(element)) {
      return ParseExit{false, "Invalid utf8: " + replace_invalid_utf8(element) + "\n", 1};
    }
  }
  if (argv.empty())
    return ParseExit{false, "No program name, argv is empty\n", 1};
  std::string program = program_name(argv[0]);
  return parse_level(top_level(), argv, 1, false, program, program);
}

std::string program_name(const std::string& argv0) {
  // Walk the components from the end, passing over empty ones (repeated or
  // trailing "/") and ".".
  std::size_t end = argv0.size();
  while (end > 0) {
    // For "/usr/bin/plim/" the first pass finds the slash at 13 and an empty component; the
    // second, with `end` at 13, finds the slash at 8 and returns "plim".
    std::size_t slash = argv0.rfind('/', end - 1);
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string_view component(argv0.data() + start, end - start);
    if (component == "..")
      return argv0;
    if (!component.empty() && component != ".")
      return std::string(component);
    // No slash is left to the left, and `start - 1` would wrap around.
    if (start == 0)
      break;
    end = start - 1;
  }
  return argv0;
}

std::string format_help_entry(std::string_view name, std::string_view description) {
  std::string text = "  " + std::string(name);
  std::size_t column = 2 + columns(name);
  // The column returns to 0 on the new line, which also keeps the subtraction below from wrapping.
  // "-m, --mode" ends at column 12 and gets 8 blanks.
  if (column >= kDescriptionColumn) {
    text += "\n";
    column = 0;
  }
  text.append(kDescriptionColumn - column, ' ');
  column = kDescriptionColumn;
  bool line_has_word = false;
  std::size_t pos = 0;
  while (pos < description.size()) {
    std::size_t blank = description.find(' ', pos);
    if (blank == std::string_view::npos)
      blank = description.size();
    std::string_view word = description.substr(pos, blank - pos);
    pos = blank + 1;
    // Runs of blanks yield empty words, so they collapse to a single blank in the output.
    if (word.empty())
      continue;
    std::size_t width = columns(word);
    // The 1 is the blank before the word: at column 75 a word of 4 ends exactly at 80 and stays,
    // one of 5 moves down. A first word never breaks, so one wider than 60 columns runs past the
    // limit instead of leaving an empty line.
    if (line_has_word && column + 1 + width > kLineWidth) {
      text += "\n" + std::string(kDescriptionColumn, ' ');
      column = kDescriptionColumn;
      line_has_word = false;
    }
    if (line_has_word) {
      text += ' ';
      ++column;
    }
    text += word;
    column += width;
    line_has_word = true;
  }
  return text + "\n";
}

}  // namespace plim
