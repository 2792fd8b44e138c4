/*
 * Turns rule modes into text and back; a rule's display ends with that same mode text.
 */
#include "rule.h"

namespace plim {

Result<RuleMode> parse_rule_mode(std::string_view text) {
  if (text == "copy")
    return RuleMode::copy;
  if (text == "link")
    return RuleMode::link;
  return make_error("Invalid mode");
}

const char* rule_mode_text(RuleMode mode) {
  // Any value other than copy comes out as "link".
  return mode == RuleMode::copy ? "copy" : "link";
}

std::string Rule::display() const {
  return "Source: " + src + "\nTarget: " + dst + "\nMode  : " + rule_mode_text(mode);
}

}  // namespace plim
