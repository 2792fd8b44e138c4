// Profiles: named sets of rules, each stored as one TOML file under .plim.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "rule.h"

namespace plim {

// Rule name to rule, in byte order of the names.
using RuleMap = std::map<std::string, Rule>;

// The rule names of a profile, as views of the profile file's text or of the
// keys of the profile's rules; kept in place while the names are used.
struct RuleNames {
  std::vector<std::string_view> names;  // in the order of the rule map
  std::string text;                     // the profile file's text
};

struct Profile {
  std::string name;
  RuleMap rules;

  // Fills `rules` from the profile file. A missing file (or a path through a
  // non-directory) gives no rules. Fails with "Profile [{name}]: Failed to
  // decode" for text that is not UTF-8 or not a valid profile, and "Profile
  // [{name}]: Failed to read" when the file exists but cannot be read or is
  // not a regular file.
  Status load();

  // The names of the rules that load() would give, in their order, with
  // the same failures. Where the file is in the written layout the names are
  // read straight from its text and no rule is built, which is all listing
  // needs; otherwise this loads `rules` as load() does and names their keys.
  Status load_names(RuleNames& names);

  // Writes `rules` to the profile file atomically (temporary file beside it,
  // then rename), creating ".plim" when missing. Fails with "Profile [{name}]:
  // Failed to write" and leaves the old file as it was.
  Status save() const;
};

// The profile file of the profile `name`: ".plim/{name}" with its extension
// replaced by ".toml" (an absolute name replaces ".plim").
std::string profile_path(std::string_view name);

// Decodes a profile file's text into rules. Fails with the reader's error or a
// description of the shape that is wrong.
Result<RuleMap> decode_rules(std::string_view text);

// The profile file's text for `rules`, in the fixed written layout.
std::string encode_rules(const RuleMap& rules);

}  // namespace plim
