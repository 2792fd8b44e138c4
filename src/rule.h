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

// What one run of apply keeps across its rules (place.h).
struct ApplyRun;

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
  // (but see create_whole_file's last resort); directories created for it
  // stay. `run` is what one run of apply keeps across its rules; it changes
  // no result. Defined with its steps in place.cpp.
  Status apply(const std::string& name, std::FILE* out, ApplyRun& run) const;

  bool operator==(const Rule& other) const {
    return src == other.src && dst == other.dst && mode == other.mode;
  }
  bool operator!=(const Rule& other) const { return !(*this == other); }
};

}  // namespace plim
