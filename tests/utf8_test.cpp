#include "utf8.h"

#include <utility>

#include <gtest/gtest.h>

namespace plim {
namespace {

TEST(Utf8Test, ValidityFollowsTheWellFormedTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8Test, ReplacesEachMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(replace_invalid_utf8("a\xFF"
                                 "b"),
            "a" + fffd + "b");
  // A truncated three-byte sequence is one subpart; the bad byte after it is another.
  EXPECT_EQ(replace_invalid_utf8("\xE2\x82"
                                 "x"),
            fffd + "x");
  EXPECT_EQ(replace_invalid_utf8("\xE2\x82\xFF"), fffd + fffd);
  EXPECT_EQ(replace_invalid_utf8("\xC0\xAF"), fffd + fffd);
  EXPECT_EQ(replace_invalid_utf8("\xED\xA0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(replace_invalid_utf8("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

// The edges of what a terminal is shown escaped: C1 ends at U+009F, a lone
// C1 byte is an ill-formed sequence, printable text of any script stays.
TEST(Utf8Test, EscapesWhatATerminalWouldObey) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1B[2K\x07", "\\033[2K\\a"},
      {std::string("\x00\x1F\x20\x7E\x7F", 5), "\\000\\037 ~\\177"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\302\\200\\302\\237\xC2\xA0"},
      {"\x9B\xE2\x82", "\\233\\342\\202"},
      {"a\\b \xC5\x81 \xE2\x82\xAC", "a\\\\b \xC5\x81 \xE2\x82\xAC"},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(escaped_for_terminal(text), shown) << text;
}

}  // namespace
}  // namespace plim
