#include "commands.h"

namespace plim {

Status run_command(Command command, const Streams& io) {
  (void)command;
  (void)io;
  return make_error("Error: this command is not available yet");
}

}  // namespace plim
