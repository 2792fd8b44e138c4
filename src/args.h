// The command line: its grammar, the command records, help and failure texts.
#pragma once

#include <string>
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

// The program name taken from argv[0]: its last path component, or the whole
// element when that component is ".." or there is none.
std::string program_name(const std::string& argv0);

}  // namespace plim
