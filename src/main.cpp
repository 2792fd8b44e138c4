// The entry: parses the argument vector, runs the command, and turns the
// outcome into output and an exit status.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "utf8.h"

namespace {

void write_text(const std::string& text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

int finish(int status) {
  // A failed write to standard output must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("Error: Failed to write to standard output\n", stderr);
    return 1;
  }
  return status;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  plim::ParseOutcome parsed = plim::parse_command_line(args);
  if (auto* exit = std::get_if<plim::ParseExit>(&parsed)) {
    write_text(exit->text, exit->to_stdout ? stdout : stderr);
    return finish(exit->status);
  }
  plim::Command command = std::move(std::get<plim::CommandLine>(parsed).command);
  const plim::Streams io{stdout, stderr, isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1};
  plim::Status status = plim::run_command(std::move(command), io);
  if (status.ok())
    return finish(0);
  std::fflush(stdout);
  if (!status.error().reported) {
    const std::string& message = status.error().message;
    write_text((io.err_on_terminal ? plim::escaped_for_terminal(message) : message) + "\n", stderr);
  }
  return finish(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file size limit a write then fails with EFBIG, which is reported
  // and cleaned up like any failed write, instead of killing the process
  // half way through it.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever was being written is a temporary file, removed on the way out.
    std::fflush(stdout);
    std::fputs("Error: Out of memory\n", stderr);
    return 1;
  }
}
