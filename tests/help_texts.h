// The help texts and the missing-command text for the program name "plim",
// byte for byte, shared by the parser's tests and the end-to-end runs.
#pragma once

#include <string>

namespace plim::test {

// An entry line indents two spaces and pads the name to 18 characters, so descriptions start after
// 20: "--help" is 6 characters and gets 12 spaces. Renaming an entry means repadding its line,
// since spaces and the final newline count in an exact match.
inline const std::string kTopHelp =
    "Usage: plim <command> [<args>]\n\nA simple dotfile manager\n\nOptions:\n"
    "  --help            display usage information\n\nCommands:\n"
    "  add               add rule\n"
    "  del               del rule\n"
    "  show              show rule information\n"
    "  list              list rules\n"
    "  apply             apply rules\n";
// The -o option takes no value, so it stands alone in the usage line, while -m and -p are followed
// by a placeholder.
inline const std::string kAddHelp =
    "Usage: plim add <rule> <src> <dst> [-m <mode>] [-p <profile>] [-o]\n\nadd rule\n\n"
    "Positional Arguments:\n  rule              rule name\n  src               source path\n"
    "  dst               target path\n\nOptions:\n"
    "  -m, --mode        apply method [copy, link]\n  -p, --profile     profile name\n"
    "  -o, --overwrite   overwrite existing rule\n  --help            display usage information\n";
inline const std::string kDelHelp =
    "Usage: plim del <rule> [-p <profile>]\n\ndel rule\n\nPositional Arguments:\n"
    "  rule              rule name\n\nOptions:\n  -p, --profile     profile name\n"
    "  --help            display usage information\n";
inline const std::string kShowHelp =
    "Usage: plim show <rule> [-p <profile>]\n\nshow rule information\n\nPositional Arguments:\n"
    "  rule              rule name\n\nOptions:\n  -p, --profile     profile name\n"
    "  --help            display usage information\n";
// No rule name is taken here, so the Positional Arguments section is absent and Options follows
// the description directly.
inline const std::string kListHelp =
    "Usage: plim list [-p <profile>]\n\nlist rules\n\nOptions:\n"
    "  -p, --profile     profile name\n  --help            display usage information\n";
inline const std::string kApplyHelp =
    "Usage: plim apply [-p <profile>]\n\napply rules\n\nOptions:\n"
    "  -p, --profile     profile name\n  --help            display usage information\n";

// "help" appears here but not under Commands in kTopHelp; the other five names keep the same
// order, so a new command belongs in both.
inline const std::string kMissingCommandText =
    "One of the following subcommands must be present:\n    help\n    add\n    del\n    show\n"
    "    list\n    apply\n";

}  // namespace plim::test
