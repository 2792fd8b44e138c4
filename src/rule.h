// A rule: one source file placed at one target path, as a copy or a link.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace plim {

enum class RuleMode { copy, link };

// "copy" gives copy, "link" gives link, compared byte for byte; any other text
// fails with the message "Invalid mode".
Result<RuleMode> parse_rule_mode(std::string_view text);

// "copy" or "link".
const char* rule_mode_text(RuleMode mode);

// The source path of a rule and what is there.
struct SourcePath {
  std::string path;  // the canonical form of the source text, or the text itself
  bool canonical;    // whether `path` is the canonical form
  bool exists;       // whether querying `path`, following links, succeeds
};

// Resolves a rule's source text: `path` is what realpath gives for `src` (the
// canonical absolute path), or `src` unchanged when realpath fails; `exists`
// is whether stat of `path` succeeds. Cannot fail.
SourcePath resolve_source(const std::string& src);

// The source directories that one run of apply has resolved, kept open, so
// that the sources of many rules in one directory cost one fstatat each
// instead of a walk of the whole path, and a directory that serves many
// rules is read once, so that its names cost no system call at all. Sound
// within one run because apply
// only ever creates (directories, links, files) and never removes, renames
// or replaces: a directory text that resolved once names the same directory
// for the rest of the run. Only successful resolutions are kept, and only
// the last few hundred directories.
class SourceDirectories {
 public:
  SourceDirectories() = default;
  ~SourceDirectories();
  SourceDirectories(const SourceDirectories&) = delete;
  SourceDirectories& operator=(const SourceDirectories&) = delete;

  // The same result as resolve_source(src). Takes the kept directory where
  // the last component of `src` is a plain name that is no symbolic link,
  // and the full walk of resolve_source wherever it is "", "." or "..", a
  // symbolic link, missing, or anything else is in doubt.
  SourcePath resolve(const std::string& src);

 private:
  // A name in a directory and its type as the directory gives it (DT_REG,
  // DT_LNK, DT_UNKNOWN, ...).
  struct Entry {
    std::string_view name;
    unsigned char type;
  };
  struct Directory {
    int fd;                      // O_PATH descriptor of the directory
    std::string canonical;       // its canonical path
    int lookups = 0;             // names looked up in it so far
    bool listed = false;         // whether `entries` were read (or given up)
    std::string names;           // what the entries' names view
    std::vector<Entry> entries;  // sorted by name
  };
  // Opens and resolves the directory `text`; nothing when it cannot.
  Directory* find(std::string_view text);
  // Reads the entries of `directory`, sorted by name; leaves none when it
  // cannot be read or holds more than a set number of entries.
  static void read_entries(Directory& directory);
  // Whether `name` is in `directory` and known to be no symbolic link,
  // from its entries once it has served enough lookups to read them; false
  // when that is not known.
  static bool listed_as_no_link(Directory& directory, std::string_view name);

  std::unordered_map<std::string, Directory> directories_;
  // The entry found last (the map never moves its entries).
  std::pair<const std::string, Directory>* last_ = nullptr;
};

// What one run of apply keeps across its rules, to do less per rule. It
// changes no result: every rule is placed as it would be alone.
struct ApplyRun {
  SourceDirectories sources;
  // Whether the last link rule found its target missing: a run that places
  // new links tries to create each link before inspecting its target.
  bool placing_links = false;
};

struct Rule {
  std::string src;
  std::string dst;
  RuleMode mode = RuleMode::link;

  // "Source: {src}\nTarget: {dst}\nMode  : {mode}", with no final newline.
  std::string display() const;

  // Places the rule's file at its target (paths already expanded): creates a
  // missing target as a link to, or a copy of, the source, accepts a target
  // that already is the right link or holds the same bytes, and never changes
  // anything else that exists there. Prints one progress line on `out` on
  // success. Fails with a "Skiped: [{name}] ..." error value; `name` serves
  // only in messages. Fails with "Skiped: [{name}] source {source} not
  // exists" when the source cannot be found, with "Skiped: [{name}] target
  // {dst} exists" for an existing target that is not what the rule asks for,
  // and with "Skiped: [{name}] {dst}" caused by the system error when a
  // missing target cannot be created. A copy appears at the target only whole
  // (even when the run is killed); directories created for it stay.
  // `run`, when given, is what one run of apply keeps across its rules; it
  // changes no result.
  Status apply(const std::string& name, std::FILE* out, ApplyRun* run = nullptr) const;

  bool operator==(const Rule& other) const {
    return src == other.src && dst == other.dst && mode == other.mode;
  }
  bool operator!=(const Rule& other) const { return !(*this == other); }
};

// What a link rule finds at its target.
enum class LinkTarget {
  placed,   // a symbolic link holding the source path: nothing to do
  present,  // something else that exists when links are followed
  absent,   // nothing, or a link that leads nowhere
};

// Inspects the target of a link rule whose source `source` exists, with the
// outcome of querying the target's metadata (following links) and then, when
// that succeeds, reading it as a link and comparing the content with the
// source path by paths_equal: `absent` when the query fails, `placed` when
// the content is equal, `present` otherwise. Cannot fail.
LinkTarget inspect_link_target(const std::string& target, const SourcePath& source);

// Whether two paths have the same components, compared byte for byte: an
// absolute path starts with a root component, empty components are dropped,
// "." counts only as the first component of a relative path, ".." is kept.
bool paths_equal(std::string_view a, std::string_view b);

// Whether the files open for reading at `source_fd` and `target_fd` hold the
// same bytes from their current offsets on. Reads both in step, one chunk at a
// time, and stops at the first chunk that differs; a failed read counts as
// different. Meant for regular files: a stream without end never compares.
bool files_identical(int source_fd, int target_fd);

}  // namespace plim
