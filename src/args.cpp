#include "args.h"

namespace plim {

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  (void)argv;
  return ParseExit{false, "not available yet\n", 1};
}

std::string program_name(const std::string& argv0) { return argv0; }

}  // namespace plim
