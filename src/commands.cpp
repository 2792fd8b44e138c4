#include "commands.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "home.h"
#include "place.h"
#include "utf8.h"

namespace plim {

namespace {

// The room that list gathers its lines in before it writes them.
constexpr std::size_t kListBufferSize = std::size_t{64} << 10;

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// `text` as a stream shows it: escaped on a terminal (`terminal`), as it is
// elsewhere.
std::string shown(std::string_view text, bool terminal) {
  return terminal ? escaped_for_terminal(text) : std::string(text);
}

// Prints the progress line of a change and sends it out now: a signal that
// ends the run once the save has committed would otherwise take it with
// the buffer of a pipe or a file.
void print_before_save(std::FILE* stream, const std::string& line) {
  print(stream, line);
  std::fflush(stream);
}

// Tells on `err`, once a run, that the run waits for the process `holder`
// that holds the profile's lock, so that a run that waits is never silent.
fs::LockWaitNotice waiting_line(const Profile& profile, const Streams& io) {
  return [name = shown(profile.name, io.err_on_terminal), err = io.err,
          told = false](pid_t holder) mutable {
    if (told)
      return;
    told = true;
    print(err, "Profile [" + name + "]: Waiting up to " + std::to_string(fs::kLockWaitSeconds) +
                   " seconds for " +
                   (holder > 0 ? "process " + std::to_string(holder) : "another process") +
                   ", which holds it\n");
  };
}

Error empty_profile(const Profile& profile) {
  return make_error("Profile [" + profile.name + "]: Empty profile");
}

// Loads the profile for `use` and refuses one without rules, the common
// start of the commands that need rules.
Status load_rules(Profile& profile, const fs::LockWaitNotice& notice,
                  LoadFor use = LoadFor::reading) {
  if (Status status = profile.load(notice, use); !status.ok())
    return status;
  if (profile.rules.empty())
    return empty_profile(profile);
  return {};
}

// The same start for the commands that only read: the rules as a view.
Status load_view(const Profile& profile, ProfileView& view, const fs::LockWaitNotice& notice,
                 LoadFor use = LoadFor::reading) {
  if (Status status = profile.load_view(view, notice, use); !status.ok())
    return status;
  if (view.empty())
    return empty_profile(profile);
  return {};
}

Error not_found(const std::string& name) {
  return make_error("Rule [" + name + "]: Not found");
}

}  // namespace

Status run_add(Profile profile, std::string name, Rule rule, bool overwrite, const Streams& io) {
  const fs::LockWaitNotice notice = waiting_line(profile, io);
  if (Status status = profile.load(notice); !status.ok())
    return status;
  auto found = profile.rules.find(name);
  if (found != profile.rules.end() && !overwrite)
    return make_error("Rule [" + name + "]: Duplicate (use -o to overwrite)");
  rule.src = contract_home(std::move(rule.src));
  rule.dst = contract_home(std::move(rule.dst));
  print_before_save(io.out, "Add [" + shown(name, io.out_on_terminal) + "]\n");
  if (found != profile.rules.end()) {
    found->second = std::move(rule);
  } else {
    profile.rules.emplace(std::move(name), std::move(rule));
  }
  return profile.save(notice);
}

Status run_del(Profile profile, const std::string& name, const Streams& io) {
  const fs::LockWaitNotice notice = waiting_line(profile, io);
  if (Status status = load_rules(profile, notice); !status.ok())
    return status;
  auto found = profile.rules.find(name);
  if (found == profile.rules.end())
    return not_found(name);
  print_before_save(io.out, "Delete [" + shown(name, io.out_on_terminal) + "]\n");
  profile.rules.erase(found);
  return profile.save(notice);
}

Status run_show(const Profile& profile, const std::string& name, const Streams& io) {
  ProfileView view;
  if (Status status = load_view(profile, view, waiting_line(profile, io)); !status.ok())
    return status;
  std::optional<RuleView> found = view.find(name);
  if (!found)
    return not_found(name);
  const Rule rule{shown(found->src, io.out_on_terminal), shown(found->dst, io.out_on_terminal),
                  found->mode};
  print(io.out, "[" + shown(name, io.out_on_terminal) + "]\n" + rule.display() + "\n");
  return {};
}

Status run_list(const Profile& profile, const Streams& io) {
  ProfileView view;
  if (Status status = load_view(profile, view, waiting_line(profile, io)); !status.ok())
    return status;
  // The lines go out through one buffer, a write each time it fills: few
  // writes for thousands of rules, and no room that grows with the output.
  // It is as large as the output up to its bound, so that a short list
  // touches no pages for it (four page faults fewer for ten rules).
  std::size_t output = 0;
  for (std::size_t i = 0; i < view.size() && output < kListBufferSize; ++i)
    output += view[i].name.size() + 1;
  std::string buffer(std::min(output, kListBufferSize), '\0');
  std::size_t used = 0;
  std::string escaped;
  for (std::size_t i = 0; i < view.size(); ++i) {
    std::string_view name = view[i].name;
    if (io.out_on_terminal) {
      escaped = escaped_for_terminal(name);
      name = escaped;
    }
    if (used + name.size() + 1 > buffer.size()) {
      std::fwrite(buffer.data(), 1, used, io.out);
      used = 0;
    }
    // A name longer than the buffer goes out on its own; its line feed
    // starts the buffer again.
    if (name.size() + 1 > buffer.size()) {
      std::fwrite(name.data(), 1, name.size(), io.out);
    } else {
      std::memcpy(buffer.data() + used, name.data(), name.size());
      used += name.size();
    }
    buffer[used++] = '\n';
  }
  std::fwrite(buffer.data(), 1, used, io.out);
  return {};
}

namespace {

// Sets `path` to `text` expanded (expand_home), the home directory looked
// up at the first text that needs it.
Status expand_into(std::string& path, std::string_view text, std::optional<std::string>& home,
                   bool& home_known) {
  if (!home_known && !text.empty() && text[0] == '~') {
    home = home_text();
    home_known = true;
  }
  return expand_home(text, home, path);
}

// Expands and places each rule of `view` in name order, reporting each
// rule that fails on `err`: whether any failed, or the error of expanding.
// One rule and one name are reused for every rule, so that the walk
// allocates nothing of its own once their room has grown.
Result<bool> place_rules(const ProfileView& view, const Streams& io, ApplyRun& run) {
  bool any_failed = false;
  bool home_known = false;
  std::optional<std::string> home;
  std::string name;
  Rule rule;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const RuleView stored = view[i];
    if (Status status = expand_into(rule.src, stored.src, home, home_known); !status.ok())
      return status.error();
    if (Status status = expand_into(rule.dst, stored.dst, home, home_known); !status.ok())
      return status.error();
    rule.mode = stored.mode;
    name.assign(stored.name);
    if (Status status = rule.apply(name, io.out, run); !status.ok()) {
      // Keep the lines in rule order when both streams go to one file.
      std::fflush(io.out);
      print(io.err, shown(status.error().full(), io.err_on_terminal) + "\n");
      any_failed = true;
    }
  }
  return any_failed;
}

}  // namespace

Status run_apply(const Profile& profile, const Streams& io) {
  ProfileView view;
  if (Status status = load_view(profile, view, waiting_line(profile, io), LoadFor::applying);
      !status.ok())
    return status;
  ApplyRun run;
  run.out_on_terminal = io.out_on_terminal;
  Result<bool> any_failed = place_rules(view, io, run);
  // Also after a failed expansion: the copies made before it stay.
  finish_apply_run(run);
  if (!any_failed.ok())
    return any_failed.error();
  // Every rule was visited; a script still has to learn that some failed.
  if (*any_failed)
    return reported_error();
  return {};
}

Status run_command(Command command, const Streams& io) {
  return std::visit(
      [&io](auto&& record) -> Status {
        using Record = std::decay_t<decltype(record)>;
        Profile profile{std::move(record.profile), {}, {}};
        if constexpr (std::is_same_v<Record, AddCommand>) {
          return run_add(std::move(profile), std::move(record.rule),
                         Rule{std::move(record.src), std::move(record.dst), record.mode},
                         record.overwrite, io);
        } else if constexpr (std::is_same_v<Record, DelCommand>) {
          return run_del(std::move(profile), record.rule, io);
        } else if constexpr (std::is_same_v<Record, ShowCommand>) {
          return run_show(profile, record.rule, io);
        } else if constexpr (std::is_same_v<Record, ListCommand>) {
          return run_list(profile, io);
        } else {
          return run_apply(profile, io);
        }
      },
      std::move(command));
}

}  // namespace plim
