// The command line: its grammar, the command records, help and failure texts.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rule.h"

namespace plim {

struct AddCommand {
  std::string rule;
  std::string src;
  std::string dst;
  RuleMode mode = RuleMode::link;
  std::string profile = "default";
  bool overwrite = false;
};

struct DelCommand {
  std::string rule;
  std::string profile = "default";
};

struct ShowCommand {
  std::string rule;
  std::string profile = "default";
};

struct ListCommand {
  std::string profile = "default";
};

struct ApplyCommand {
  std::string profile = "default";
};

using Command = std::variant<AddCommand, DelCommand, ShowCommand, ListCommand, ApplyCommand>;

struct CommandLine {
  Command command;
};

// How a parse ends when it runs no command: help on standard output (status
// 0), or a failure text on standard error (status 1). `text` is everything
// to print, run-again line included.
struct ParseExit {
  bool to_stdout = false;
  std::string text;
  int status = 1;
};

using ParseOutcome = std::variant<CommandLine, ParseExit>;

// Parses the whole argument vector, program name first. Checks that every
// element is valid UTF-8 and that the vector is not empty, then parses the
// top level and the command's level. Never fails otherwise: every help
// request and parse failure comes back as a ParseExit with its exact text.
ParseOutcome parse_command_line(const std::vector<std::string>& argv);

// The program name taken from argv[0]: its last path component, empty and "."
// components ignored, or the whole element when that component is ".." or
// there is none.
std::string program_name(const std::string& argv0);

// One entry of a help list, ending with "\n": two blanks and `name`, then
// `description` from column 20. A name that reaches column 20 stands alone and
// the description starts on the next line; the description breaks between
// words before a line would pass 80 columns, each continuation line indented
// to column 20. Columns count characters, not bytes.
std::string format_help_entry(std::string_view name, std::string_view description);

}  // namespace plim
