// The properties that the fuzz targets check on every input, shared with the
// test that replays kept findings (tests/fuzz_regression_test.cpp). Each check
// returns the empty text when the property holds, otherwise what broke.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "args.h"
#include "profile.h"
#include "rule.h"
#include "toml.h"
#include "utf8.h"

namespace plim::fuzz {

// Splits a fuzz input into an argument vector at NUL bytes. The empty input is
// the empty vector, so that case is reached too.
inline std::vector<std::string> split_arguments(std::string_view input) {
  std::vector<std::string> argv;
  if (input.empty())
    return argv;
  for (;;) {
    std::string_view::size_type nul = input.find('\0');
    argv.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos)
      return argv;
    input.remove_prefix(nul + 1);
  }
}

// A text that names the outcome exactly: equal outcomes give equal texts.
inline std::string describe(const ParseOutcome& outcome) {
  std::string text;
  auto field = [&text](std::string_view value) {
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += ';';
  };
  if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
    field(exit->to_stdout ? "stdout" : "stderr");
    field(std::to_string(exit->status));
    field(exit->text);
    return text;
  }
  const Command& command = std::get<CommandLine>(outcome).command;
  if (const auto* add = std::get_if<AddCommand>(&command)) {
    for (std::string_view value :
         {std::string_view("add"), std::string_view(add->rule), std::string_view(add->src),
          std::string_view(add->dst), std::string_view(rule_mode_text(add->mode)),
          std::string_view(add->profile)})
      field(value);
    field(add->overwrite ? "overwrite" : "keep");
  } else if (const auto* del = std::get_if<DelCommand>(&command)) {
    field("del");
    field(del->rule);
    field(del->profile);
  } else if (const auto* show = std::get_if<ShowCommand>(&command)) {
    field("show");
    field(show->rule);
    field(show->profile);
  } else if (const auto* list = std::get_if<ListCommand>(&command)) {
    field("list");
    field(list->profile);
  } else {
    field("apply");
    field(std::get<ApplyCommand>(command).profile);
  }
  return text;
}

// The plainest argument vector for `command`: every option spelled out, the
// positionals after "--". It must parse back to the same record.
inline std::vector<std::string> canonical_arguments(const Command& command) {
  std::vector<std::string> argv = {"plim"};
  auto options = [&argv](const char* name, const std::string& profile) {
    argv.insert(argv.end(), {name, "--profile", profile});
  };
  if (const auto* add = std::get_if<AddCommand>(&command)) {
    options("add", add->profile);
    argv.insert(argv.end(), {"--mode", rule_mode_text(add->mode)});
    if (add->overwrite)
      argv.emplace_back("--overwrite");
    argv.insert(argv.end(), {"--", add->rule, add->src, add->dst});
  } else if (const auto* del = std::get_if<DelCommand>(&command)) {
    options("del", del->profile);
    argv.insert(argv.end(), {"--", del->rule});
  } else if (const auto* show = std::get_if<ShowCommand>(&command)) {
    options("show", show->profile);
    argv.insert(argv.end(), {"--", show->rule});
  } else if (const auto* list = std::get_if<ListCommand>(&command)) {
    options("list", list->profile);
  } else {
    options("apply", std::get<ApplyCommand>(command).profile);
  }
  return argv;
}

// Whether `value` is one of the arguments after the program name.
inline bool is_argument(const std::vector<std::string>& argv, const std::string& value) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == value)
      return true;
  }
  return false;
}

// Any argument vector gives exactly one outcome: a command record whose texts
// all come from the arguments, help on standard output with status 0, or a
// failure text on standard error with status 1. The same vector always gives
// the same outcome, and a record parses back from its plainest spelling.
inline std::string check_command_line(std::string_view input) {
  std::vector<std::string> argv = split_arguments(input);
  ParseOutcome outcome = parse_command_line(argv);
  if (describe(parse_command_line(argv)) != describe(outcome))
    return "the same arguments parse differently";
  bool all_utf8 = true;
  for (const std::string& element : argv)
    all_utf8 = all_utf8 && is_valid_utf8(element);

  if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
    if (exit->status != (exit->to_stdout ? 0 : 1))
      return "help must end with 0 and failures with 1";
    if (exit->text.empty() || exit->text.back() != '\n')
      return "an exit text must end a line";
    if (!is_valid_utf8(exit->text))
      return "an exit text is not UTF-8";
    if (!all_utf8 && exit->text.rfind("Invalid utf8: ", 0) != 0)
      return "an argument that is not UTF-8 must fail first";
    if (all_utf8 && argv.empty() && exit->text != "No program name, argv is empty\n")
      return "the empty vector needs its own failure";
    return "";
  }

  if (!all_utf8)
    return "an argument that is not UTF-8 gave a command";
  if (argv.empty())
    return "the empty vector gave a command";
  const Command& command = std::get<CommandLine>(outcome).command;
  std::vector<std::string> texts;
  std::string profile;
  std::visit(
      [&](const auto& record) {
        profile = record.profile;
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, AddCommand>) {
          texts = {record.rule, record.src, record.dst};
        } else if constexpr (std::is_same_v<Record, DelCommand> ||
                             std::is_same_v<Record, ShowCommand>) {
          texts = {record.rule};
        }
      },
      command);
  for (const std::string& text : texts) {
    if (!is_argument(argv, text))
      return "a positional that is no argument: " + text;
  }
  if (profile != "default" && !is_argument(argv, profile))
    return "a profile that is no argument: " + profile;
  ParseOutcome again = parse_command_line(canonical_arguments(command));
  if (describe(again) != describe(outcome))
    return "the plain spelling of a record parses to " + describe(again);
  return "";
}

// Checks one parsed value and everything inside it.
inline std::string check_toml_value(const toml::Value& value, int depth);

inline std::string check_toml_table(const toml::Table& table, int depth) {
  for (const toml::Table::Entry& entry : table) {
    if (!is_valid_utf8(entry.first))
      return "a key that is not UTF-8";
    // The index must find every key, and find it once: its own entry.
    if (table.find(entry.first) != &entry.second)
      return "the table index lost " + entry.first;
    if (std::string error = check_toml_value(entry.second, depth + 1); !error.empty())
      return error;
  }
  return "";
}

inline std::string check_date_time(toml::Kind kind, const toml::DateTime& value) {
  const toml::Date& date = value.date;
  const toml::Time& time = value.time;
  bool has_date = kind != toml::Kind::local_time;
  bool has_time = kind != toml::Kind::local_date;
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (has_date && (date.year < 0 || date.year > 9999 || date.month < 1 || date.month > 12 ||
                   date.day < 1 || date.day > month_days[date.month - 1]))
    return "a date out of range";
  if (date.month == 2 && date.day == 29 &&
      !(date.year % 4 == 0 && (date.year % 100 != 0 || date.year % 400 == 0)))
    return "February 29 in a common year";
  if (!has_date && (date.year != 0 || date.month != 0 || date.day != 0))
    return "a local time with a date";
  if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
      time.second > 60 || time.nanosecond < 0 || time.nanosecond > 999999999)
    return "a time out of range";
  if (!has_time && (time.hour != 0 || time.minute != 0 || time.second != 0 || time.nanosecond != 0))
    return "a local date with a time";
  if (kind != toml::Kind::offset_date_time && value.offset_minutes != 0)
    return "an offset on a local value";
  if (value.offset_minutes <= -24 * 60 || value.offset_minutes >= 24 * 60)
    return "an offset out of range";
  return "";
}

inline std::string check_toml_value(const toml::Value& value, int depth) {
  // A little room over the limit for how the reader counts the root.
  if (depth > toml::max_nesting + 2)
    return "nesting deeper than the limit";
  switch (value.kind()) {
    case toml::Kind::string:
      if (!is_valid_utf8(value.as_string()))
        return "a string that is not UTF-8";
      return "";
    case toml::Kind::array:
      for (const toml::Value& element : value.as_array()) {
        if (std::string error = check_toml_value(element, depth + 1); !error.empty())
          return error;
      }
      return "";
    case toml::Kind::table:
      return check_toml_table(value.as_table(), depth);
    case toml::Kind::offset_date_time:
    case toml::Kind::local_date_time:
    case toml::Kind::local_date:
    case toml::Kind::local_time:
      return check_date_time(value.kind(), value.as_date_time());
    case toml::Kind::integer:
    case toml::Kind::floating:
    case toml::Kind::boolean:
      return "";
  }
  return "a value of no kind";
}

// Whether `error` has the reader's "line L, column C: what" form.
inline bool is_positioned_error(const std::string& error) {
  std::string_view rest = error;
  for (std::string_view word : {std::string_view("line "), std::string_view(", column ")}) {
    if (rest.substr(0, word.size()) != word)
      return false;
    rest.remove_prefix(word.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    if (digits == 0 || rest[0] == '0')
      return false;
    rest.remove_prefix(digits);
  }
  return rest.size() > 2 && rest.substr(0, 2) == ": ";
}

// The string encoder and the reader agree: an encoded key or string value
// reads back as itself. Checks the first few strings of a document only, so
// that large documents stay cheap.
inline std::string check_encoders(const toml::Table& table, int& budget) {
  for (const toml::Table::Entry& entry : table) {
    if (budget-- <= 0)
      return "";
    Result<toml::Table> key = toml::parse(toml::encode_key(entry.first) + " = 0");
    if (!key.ok() || key->size() != 1 || key->begin()->first != entry.first)
      return "the encoded key " + toml::encode_key(entry.first) + " does not read back";
    const toml::Value& value = entry.second;
    if (value.kind() == toml::Kind::string) {
      std::string encoded = toml::encode_string(value.as_string());
      Result<toml::Table> text = toml::parse("k = " + encoded);
      const toml::Value* back = text.ok() ? text->find("k") : nullptr;
      if (back == nullptr || back->kind() != toml::Kind::string ||
          back->as_string() != value.as_string())
        return "the encoded string " + encoded + " does not read back";
    } else if (value.kind() == toml::Kind::table) {
      if (std::string error = check_encoders(value.as_table(), budget); !error.empty())
        return error;
    }
  }
  return "";
}

// Any text gives a tree or an error, never both and never a crash. A tree
// holds only UTF-8, keeps its index, dates in range and nesting in bounds; an
// error names its line and column. Text that is not UTF-8 never reads.
inline std::string check_toml(std::string_view input) {
  Result<toml::Table> document = toml::parse(input);
  if (!document.ok()) {
    if (!is_positioned_error(document.error().message))
      return "an error without its position: " + document.error().message;
    return "";
  }
  if (!is_valid_utf8(input))
    return "text that is not UTF-8 was read";
  if (std::string error = check_toml_table(*document, 0); !error.empty())
    return error;
  int budget = 32;
  return check_encoders(*document, budget);
}

// Whether the document `table` holds exactly `rules`, read by the plain rules
// of the profile file (a table or an array per rule, mode as a string).
inline std::string compare_document(const toml::Table& table, const RuleMap& rules) {
  if (table.size() != rules.size())
    return "the TOML reader sees another number of rules";
  for (const toml::Table::Entry& entry : table) {
    auto rule = rules.find(entry.first);
    if (rule == rules.end())
      return "a rule the TOML reader has and the decoder lost";
    const toml::Value* src = nullptr;
    const toml::Value* dst = nullptr;
    const toml::Value* mode = nullptr;
    if (entry.second.kind() == toml::Kind::table) {
      src = entry.second.as_table().find("src");
      dst = entry.second.as_table().find("dst");
      mode = entry.second.as_table().find("mode");
    } else if (entry.second.as_array().size() >= 3) {
      src = &entry.second.as_array()[0];
      dst = &entry.second.as_array()[1];
      mode = &entry.second.as_array()[2];
    }
    if (src == nullptr || dst == nullptr || mode == nullptr)
      return "the decoder made a rule of " + entry.first + " without its keys";
    if (src->as_string() != rule->second.src || dst->as_string() != rule->second.dst)
      return "the decoder's paths differ from the TOML reader's for " + entry.first;
    if (mode->kind() == toml::Kind::string &&
        mode->as_string() != rule_mode_text(rule->second.mode))
      return "the decoder's mode differs from the TOML reader's for " + entry.first;
  }
  return "";
}

// Any text that decodes gives rules that survive encoding: encoded and decoded
// again they are the same rules, and encoded again the same bytes. The
// decoder's direct reader agrees with the full TOML reader, which also reads
// every written file back. Text that is not UTF-8
// never decodes.
inline std::string check_profile_text(std::string_view input) {
  Result<RuleMap> decoded = decode_rules(input);
  if (!decoded.ok()) {
    if (decoded.error().message.empty())
      return "a decode error without a message";
    return "";
  }
  if (!is_valid_utf8(input))
    return "text that is not UTF-8 decoded";
  Result<toml::Table> document = toml::parse(input);
  if (!document.ok())
    return "decoded text that the TOML reader rejects";
  if (std::string error = compare_document(*document, *decoded); !error.empty())
    return error;

  std::string first = encode_rules(*decoded);
  Result<RuleMap> again = decode_rules(first);
  if (!again.ok())
    return "the written text does not decode: " + again.error().full();
  if (*again != *decoded)
    return "the written text decodes to other rules";
  if (encode_rules(*again) != first)
    return "a second encoding gives other bytes";
  Result<toml::Table> written = toml::parse(first);
  if (!written.ok())
    return "the TOML reader rejects the written text: " + written.error().full();
  return compare_document(*written, *decoded);
}

// Writes `content` to `path`, replacing it; false when that fails.
inline bool replace_file(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  bool ok = true;
  while (ok && !content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    ok = written > 0;
    if (ok)
      content.remove_prefix(static_cast<std::size_t>(written));
  }
  return close(fd) == 0 && ok;
}

inline std::string read_whole_file(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// The same text as a profile file in the working directory, which must be a
// scratch directory: a view of the profile gives the loaded rules, in
// order, each found by its name, or the same failure; loading gives the decoded rules, or for text
// that is not UTF-8 or does not decode exactly "Profile [x]: Failed to decode" and no rules. Rules
// that loaded save back as their encoding, leaving no other file.
inline std::string check_profile_file(std::string_view input) {
  std::error_code ignored;
  std::filesystem::create_directory(".plim", ignored);
  if (!replace_file(".plim/x.toml", input))
    return "cannot write the scratch profile";
  Profile profile{"x", {}, {}};
  Status loaded = profile.load();
  ProfileView view;
  Status viewed = profile.load_view(view);
  if (viewed.ok() != loaded.ok() ||
      (!viewed.ok() && viewed.error().message != loaded.error().message))
    return "reading a view fails otherwise than loading";
  if (loaded.ok()) {
    if (view.size() != profile.rules.size())
      return "a view holds another number of rules than loading gives";
    std::size_t i = 0;
    for (const auto& [name, rule] : profile.rules) {
      RuleView seen = view[i++];
      std::optional<RuleView> found = view.find(name);
      if (seen.name != name || seen.src != rule.src || seen.dst != rule.dst ||
          seen.mode != rule.mode || !found || found->name != name)
        return "a view gives other rules than loading";
    }
  }
  Result<RuleMap> decoded = decode_rules(input);
  if (!is_valid_utf8(input) || !decoded.ok()) {
    if (loaded.ok())
      return "a profile that does not decode loaded";
    if (loaded.error().message != "Profile [x]: Failed to decode")
      return "a profile that does not decode failed with " + loaded.error().message;
    if (!profile.rules.empty())
      return "a failed load left rules behind";
    return "";
  }
  if (!loaded.ok())
    return "a profile that decodes failed with " + loaded.error().full();
  if (profile.rules != *decoded)
    return "loading gives other rules than decoding";
  if (Status saved = profile.save(); !saved.ok())
    return "saving the loaded rules failed: " + saved.error().full();
  if (read_whole_file(".plim/x.toml") != encode_rules(profile.rules))
    return "the saved file is not the encoding of the rules";
  auto files = std::filesystem::directory_iterator(".plim", ignored);
  if (std::distance(files, std::filesystem::directory_iterator()) != 1)
    return "saving left another file in .plim";
  return "";
}

}  // namespace plim::fuzz
