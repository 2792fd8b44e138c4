// A rule: one source file placed at one target path, as a copy or a link.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "error.h"

namespace plim {

enum class RuleMode { copy, link };

// "copy" gives copy, "link" gives link, compared byte for byte; any other text
// fails with the message "Invalid mode".
Result<RuleMode> parse_rule_mode(std::string_view text);

// "copy" or "link".
const char* rule_mode_text(RuleMode mode);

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
  // missing target cannot be created; a copy that fails removes the file it
  // created, directories it created stay.
  Status apply(const std::string& name, std::FILE* out) const;

  bool operator==(const Rule& other) const {
    return src == other.src && dst == other.dst && mode == other.mode;
  }
  bool operator!=(const Rule& other) const { return !(*this == other); }
};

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
