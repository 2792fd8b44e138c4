// The five command handlers and the dispatcher.
#pragma once

#include <cstdio>
#include <string>

#include "args.h"
#include "error.h"
#include "profile.h"
#include "rule.h"

namespace plim {

// Where the handlers print: progress on `out`, failures they report
// themselves on `err`, and there too, once, the line "Profile [{profile}]:
// Waiting up to 5 seconds for process {pid}, which holds it" when a load or
// save waits for another process's lock on the profile.
// Where a stream is a terminal, the names, paths and causes printed on it
// are shown escaped (escaped_for_terminal); a pipe or a file gets them as
// they are.
struct Streams {
  std::FILE* out;
  std::FILE* err;
  bool out_on_terminal = false;
  bool err_on_terminal = false;
};

// Stores `rule` under `name`, its paths in the "~" form. Fails with "Rule
// [{name}]: Duplicate (use -o to overwrite)" when the name is taken and
// `overwrite` is off, or with the error of loading or saving the profile.
Status run_add(Profile profile, std::string name, Rule rule, bool overwrite, const Streams& io);

// Removes the rule `name`. Fails with "Profile [{profile}]: Empty profile",
// "Rule [{name}]: Not found", or the error of loading or saving.
Status run_del(Profile profile, const std::string& name, const Streams& io);

// Prints the rule `name`. Fails like run_del, but never writes the profile.
Status run_show(const Profile& profile, const std::string& name, const Streams& io);

// Prints the rule names, one a line. Fails with "Profile [{profile}]: Empty
// profile" or the error of loading.
Status run_list(const Profile& profile, const Streams& io);

// Places every rule in name order, reporting each rule that fails on `err` and
// going on. Fails with "Profile [{profile}]: Empty profile", the error of
// loading, "Error: Failed to expand ~ to home path", or an already reported
// error when one or more rules could not be placed.
Status run_apply(const Profile& profile, const Streams& io);

// Calls the handler of `command` with a new profile named by its --profile.
Status run_command(Command command, const Streams& io);

}  // namespace plim
