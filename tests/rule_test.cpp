/*
 * Checks that the mode words parse and print back exactly, and that a rule's display text carries
 * its fields unchanged.
 */
#include "rule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plim {
namespace {

TEST(RuleModeTest, ParsesExactlyTheTwoWords) {
  // ASSERT ends the test here on a failed parse, so the dereference below never reads a result
  // without a value.
  ASSERT_TRUE(parse_rule_mode("copy").ok());
  EXPECT_EQ(*parse_rule_mode("copy"), RuleMode::copy);
  ASSERT_TRUE(parse_rule_mode("link").ok());
  EXPECT_EQ(*parse_rule_mode("link"), RuleMode::link);
  for (const char* text : {"Copy", "COPY", "LINK", "copy ", " link", "link\n", "", "cop"}) {
    Result<RuleMode> mode = parse_rule_mode(text);
    ASSERT_FALSE(mode.ok()) << '"' << text << '"';
    EXPECT_EQ(mode.error().full(), "Invalid mode");
  }
  // The explicit length 5 keeps the NUL in the view; built from the bare literal, it would end at
  // "link" and parse.
  EXPECT_FALSE(parse_rule_mode(std::string_view("link\0", 5)).ok());
  EXPECT_STREQ(rule_mode_text(RuleMode::copy), "copy");
  EXPECT_STREQ(rule_mode_text(RuleMode::link), "link");
}

TEST(RuleDisplayTest, ShowsStoredTextsRaw) {
  struct Case {
    Rule rule;
    const char* text;
  };
  // Nothing is expanded or escaped: "~" stays, and the newline in "a\nb" splits the Source entry
  // over two lines.
  for (const Case& c : std::vector<Case>{
           {{"~/dotfiles/vimrc", "~/.vimrc", RuleMode::link},
            "Source: ~/dotfiles/vimrc\nTarget: ~/.vimrc\nMode  : link"},
           {{"", "", RuleMode::copy}, "Source: \nTarget: \nMode  : copy"},
           {{"a\nb", "\"q\"", RuleMode::copy}, "Source: a\nb\nTarget: \"q\"\nMode  : copy"},
       }) {
    EXPECT_EQ(c.rule.display(), c.text);
  }
}

}  // namespace
}  // namespace plim
