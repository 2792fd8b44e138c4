// Profiles: named sets of rules, each stored as one TOML file under .plim.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fs.h"
#include "rule.h"
#include "walk.h"

namespace plim {

// Rule name to rule, in byte order of the names.
using RuleMap = std::map<std::string, Rule>;

class ProfileView;

// What a profile is loaded for. A run as root applies only a profile that
// no user but root, or the user who started the run through sudo
// (SUDO_UID), could have written or put in place: whoever may write a
// profile decides what its apply places, and root's apply places anything.
enum class LoadFor { reading, applying };

struct Profile {
  std::string name;
  RuleMap rules;
  // Where load() found the profile file (or found it missing): the folder
  // holding it, open, and its name there. The save writes there, so that a
  // folder or link swapped in on the path since the load changes nothing.
  // No folder before a load, or where the load found none.
  fs::Walked place;

  // Fills `rules` from the profile file, reached by a safe walk
  // (fs::walk_path) and read under a shared lock (fs::lock_file, `notice`
  // told when it waits). A missing file (or a path through a non-directory)
  // gives no rules. Fails with "Profile [{name}]: Failed to decode" for text
  // that is not UTF-8 or not a valid profile, and "Profile [{name}]: Failed
  // to read" when the file exists but cannot be read or is not a regular
  // file, when the walk refuses a link on the way, or when another process
  // holds the file alone past the wait's bound. Loaded for applying by
  // root, it also fails with "Profile [{name}]: Failed to read" when the
  // profile file or a folder on the way to it (from the working directory,
  // or from "/" for an absolute name) belongs to another user than root and
  // the user of SUDO_UID, or another user may write it (fs::WalkTrust's
  // kept_way); the cause says what to change.
  Status load(const fs::LockWaitNotice& notice = {}, LoadFor use = LoadFor::reading);

  // The rules that load() would give, in their order, with the same
  // failures, read into `view` without building the map: what list, show and
  // apply need. On failure `view` holds no rules. Leaves `rules` as they are.
  // Loaded for applying, it fails as load() does for root.
  Status load_view(ProfileView& view, const fs::LockWaitNotice& notice = {},
                   LoadFor use = LoadFor::reading) const;

  // Writes `rules` to the profile file (replace_file: a temporary file beside
  // it, then rename; in place where a new file could not keep what others
  // rely on), at the place that load() found, else creating ".plim" when
  // missing and walking to the file. Fails with "Profile [{name}]:
  // Failed to write" (also for a link the walk refuses, or a lock held past
  // the bound; `notice` told when the save waits for it) and leaves the old
  // file as it was.
  Status save(const fs::LockWaitNotice& notice = {}) const;
};

// One rule of a ProfileView. The texts live as long as the view and are
// not changed by it.
struct RuleView {
  std::string_view name;
  std::string_view src;
  std::string_view dst;
  RuleMode mode;
};

// A profile's rules read for reading only: the file's text in one buffer,
// the rules as positions in it (a text that needed unescaping is decoded
// into a second buffer), in one array ordered by name. A run that only
// reads a profile touches memory in proportion to the file, with no
// allocation for each rule.
class ProfileView {
 public:
  std::size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }
  // The rule at `index`, below size(), in name order.
  RuleView operator[](std::size_t index) const;
  // The rule whose name equals `name` byte for byte, or none.
  std::optional<RuleView> find(std::string_view name) const;

  // Reads `text` as a profile file: the rules, or the reader's error (then
  // the view holds no rules). Both buffers are the view's from here on.
  Status decode(std::string text);

 private:
  // Where a text lies: from `begin`, `size` bytes, in `text_` followed by
  // `decoded_` (positions past the end of `text_` are in `decoded_`).
  // Profile files are at most 1 GiB, which 32 bits count.
  struct Span {
    std::uint32_t begin;
    std::uint32_t size;
  };
  struct Entry {
    Span name;
    Span src;
    Span dst;
    RuleMode mode;
  };
  friend class ViewBuilder;

  std::string_view at(Span span) const;

  std::string text_;
  std::string decoded_;
  std::vector<Entry> rules_;
};

// The profile file of the profile `name`: ".plim/{name}" with its extension
// replaced by ".toml" (an absolute name replaces ".plim").
std::string profile_path(std::string_view name);

// Decodes a profile file's text into rules. Fails with the reader's error or a
// description of the shape that is wrong.
Result<RuleMap> decode_rules(std::string_view text);

// The rules of a profile file's text as the direct reader reads them, which
// decode_rules and loading try first: none for the text it leaves to the
// full TOML reader (the rarer forms, a name defined twice, and every text
// that fails to decode). What it gives is what decode_rules gives.
std::optional<RuleMap> read_rules_directly(std::string_view text);

// The profile file's text for `rules`, in the fixed written layout.
std::string encode_rules(const RuleMap& rules);

}  // namespace plim
