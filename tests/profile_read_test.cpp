// Profile texts at the edge of the written layout: the layout that encode_rules
// writes is read directly, everything else by the full TOML reader, and both
// must give the same rules (or the same refusal).
#include <sys/stat.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile.h"
#include "test_util.h"
#include "toml.h"

namespace plim {
namespace {

const char kRuleA[] = "[a]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n";
const char kRuleB[] = "[b]\nsrc = \"s2\"\ndst = \"d2\"\nmode = \"copy\"\n";

struct ReadCase {
  std::string text;
  std::optional<RuleMap> rules;  // none: the text must fail to decode
};

RuleMap rules_a(std::string src = "s", std::string dst = "d") {
  return RuleMap{{"a", Rule{std::move(src), std::move(dst), RuleMode::link}}};
}

RuleMap rules_ab() {
  return RuleMap{{"a", Rule{"s", "d", RuleMode::link}}, {"b", Rule{"s2", "d2", RuleMode::copy}}};
}

std::string rule_a_with(const std::string& src_line) {
  return "[a]\n" + src_line + "\ndst = \"d\"\nmode = \"link\"\n";
}

std::vector<ReadCase> read_cases() {
  return {
      {"", RuleMap{}},
      {"\n", RuleMap{}},
      {kRuleA, rules_a()},
      {std::string(kRuleA) + "\n" + kRuleB, rules_ab()},
      // Out of order, more blank lines, no final line feed, CRLF, a byte
      // order mark, a comment: valid TOML, read by the full reader.
      {std::string(kRuleB) + "\n" + kRuleA, rules_ab()},
      {std::string(kRuleA) + "\n\n\n" + kRuleB, rules_ab()},
      {"[a]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"", rules_a()},
      {"[a]\r\nsrc = \"s\"\r\ndst = \"d\"\r\nmode = \"link\"\r\n", rules_a()},
      {"\xEF\xBB\xBF" + std::string(kRuleA), rules_a()},
      {std::string(kRuleA) + "# end\n", rules_a()},
      {"[ a ]\nsrc = \"s\"\ndst = \"d\"\nmode = 'link'\n", rules_a()},
      // Names: quoted plainly or with escapes, empty, and defined twice.
      {"[\"a\"]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n", rules_a()},
      {"[\"\\u0061\"]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n", rules_a()},
      {"[\"\"]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n",
       RuleMap{{"", Rule{"s", "d", RuleMode::link}}}},
      {std::string(kRuleA) + "\n" + kRuleA, std::nullopt},
      {std::string(kRuleA) + "\n[\"a\"]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n",
       std::nullopt},
      {"[a b]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n", std::nullopt},
      {"[]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n", std::nullopt},
      // Strings: escapes, raw tab, literal strings, control bytes, UTF-8.
      {rule_a_with("src = \"x\\ty\""), rules_a("x\ty")},
      {rule_a_with("src = \"x\ty\""), rules_a("x\ty")},
      {rule_a_with("src = 'x\\y'"), rules_a("x\\y")},
      {rule_a_with("src = '''x'y'''"), rules_a("x'y")},
      {rule_a_with("src = \"\"\"\nx\ny\"\"\""), rules_a("x\ny")},
      {rule_a_with("src = \"caf\xC3\xA9\""), rules_a("caf\xC3\xA9")},
      {rule_a_with("src = \"x\x01y\""), std::nullopt},
      {rule_a_with("src = \"x\x7Fy\""), std::nullopt},
      {rule_a_with("src = \"x\xC3y\""), std::nullopt},
      {rule_a_with("src = 'x\xFFy'"), std::nullopt},
      {rule_a_with("src = \"x\\qy\""), std::nullopt},
      {rule_a_with("src = \"\\b\\f\\r\\n\\\"\\\\\\u001F\\u007f\\u0041\""),
       rules_a("\b\f\r\n\"\\\x1F\x7F"
               "A")},
      {rule_a_with("src = \"\\u00E9\\U00000041\""), rules_a("\xC3\xA9"
                                                            "A")},
      // Escapes of two-byte characters in a name and both paths, the first
      // and a later one of that range.
      {"[\"\\u0080\\u0141\"]\nsrc = \"\\u0080\"\ndst = \"\\u0141\"\nmode = \"link\"\n",
       RuleMap{{"\xC2\x80\xC5\x81", Rule{"\xC2\x80", "\xC5\x81", RuleMode::link}}}},
      {rule_a_with("src = \"x\\u00\""), std::nullopt},
      {rule_a_with("src = \"x\\"), std::nullopt},
      // Escaped names out of order and twice: the order is checked against
      // the decoded names.
      {"[\"b\\t\"]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n\n"
       "[\"a\\t\"]\nsrc = \"s2\"\ndst = \"d2\"\nmode = \"copy\"\n",
       RuleMap{{"a\t", Rule{"s2", "d2", RuleMode::copy}}, {"b\t", Rule{"s", "d", RuleMode::link}}}},
      {"[\"a\\t\"]\nsrc = \"s\"\ndst = \"d\"\nmode = \"link\"\n\n"
       "[\"a\\u0009\"]\nsrc = \"s2\"\ndst = \"d2\"\nmode = \"copy\"\n",
       std::nullopt},
      {rule_a_with("src = \"x"), std::nullopt},
      // Mode and what follows the last rule.
      {"[a]\nsrc = \"s\"\ndst = \"d\"\nmode = \"Link\"\n", std::nullopt},
      {"[a]\nsrc = \"s\"\ndst = \"d\"\n", std::nullopt},
      {std::string(kRuleA) + "x\n", std::nullopt},
      {std::string(kRuleA) + "extra = 1\n", rules_a()},
  };
}

TEST(ProfileReadTest, WrittenLayoutAndItsNeighboursReadAlike) {
  for (const ReadCase& c : read_cases()) {
    Result<RuleMap> read = decode_rules(c.text);
    ASSERT_EQ(read.ok(), c.rules.has_value()) << c.text;
    if (c.rules) {
      EXPECT_EQ(*read, *c.rules) << c.text;
    }
  }
}

TEST(ProfileReadTest, LargeWrittenProfilesReadBackInOrder) {
  RuleMap rules;
  for (int i = 0; i < 2000; ++i) {
    std::string name = "rule-" + std::to_string(i);  // not in numeric order
    rules[name] =
        Rule{"~/dotfiles/" + name, "~/." + name, i % 3 == 0 ? RuleMode::copy : RuleMode::link};
  }
  rules["with space"] = Rule{"a\\b", "it's", RuleMode::link};
  Result<RuleMap> read = decode_rules(encode_rules(rules));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, rules);
}

// Up to `most` pieces drawn at random from `pieces`, joined.
template <std::size_t N>
std::string random_text(std::mt19937& random, const char* const (&pieces)[N], std::size_t most) {
  std::uniform_int_distribution<std::size_t> length(0, most);
  std::uniform_int_distribution<std::size_t> pick(0, N - 1);
  std::string text;
  for (std::size_t n = length(random); n > 0; --n)
    text += pieces[pick(random)];
  return text;
}

// Written profiles of names and paths that need every escape the writer
// makes read back as the rules written, in order, as the TOML reader reads
// them too.
TEST(ProfileReadTest, EscapedTextsReadBack) {
  static const char* const pieces[] = {"a",    "B",    "-",        " ",       "\"", "\\",
                                       "'",    "\t",   "\b",       "\f",      "\r", "\x01",
                                       "\x1F", "\x7F", "\xC3\xA9", "\x7F\x7F"};
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    RuleMap rules;
    for (std::size_t n = random() % 8; n > 0; --n) {
      rules[random_text(random, pieces, 5)] =
          Rule{random_text(random, pieces, 5), random_text(random, pieces, 5),
               n % 2 == 0 ? RuleMode::copy : RuleMode::link};
    }
    std::string text = encode_rules(rules);
    Result<RuleMap> read = decode_rules(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, rules) << text;
    Result<toml::Table> document = toml::parse(text);
    ASSERT_TRUE(document.ok()) << text;
    EXPECT_EQ(document->size(), rules.size()) << text;
  }
}

TEST(ProfileReadTest, WriterMatchesTheTomlEncoderForEveryText) {
  // Plain texts take a shortcut in the writer; every text must still come
  // out exactly as the TOML encoder writes it.
  static const char* const pieces[] = {
      "a",  "Z",    "0",    "-", "_",  " ",        ".",
      "/",  "~",    "\"",   "'", "\\", "\t",       "\n",
      "\r", "\x01", "\x7f", "#", "[",  "\xC3\xA9", "\xF0\x9F\x98\x80"};
  std::mt19937 random(7);
  auto text = [&] { return random_text(random, pieces, 6); };
  for (int round = 0; round < 2000; ++round) {
    std::string name = text();
    Rule rule{text(), text(), round % 2 == 0 ? RuleMode::copy : RuleMode::link};
    std::string expected = "[" + toml::encode_key(name) +
                           "]\nsrc = " + toml::encode_string(rule.src) +
                           "\ndst = " + toml::encode_string(rule.dst) + "\nmode = \"" +
                           rule_mode_text(rule.mode) + "\"\n";
    EXPECT_EQ(encode_rules(RuleMap{{name, rule}}), expected);
  }
}

// The rules of `view`, as a map to compare with a loaded profile's.
RuleMap view_rules(const ProfileView& view) {
  RuleMap rules;
  for (std::size_t i = 0; i < view.size(); ++i) {
    RuleView rule = view[i];
    rules.emplace(std::string(rule.name),
                  Rule{std::string(rule.src), std::string(rule.dst), rule.mode});
  }
  return rules;
}

// List, show and apply read a view of the profile; it must hold what loading
// the rules gives, in order, and fail where loading fails. Every name is
// found by the view's lookup. The texts: the cases above, and written
// profiles of random rules, whole and damaged.
TEST(ProfileReadTest, ViewMatchesTheLoadedRules) {
  std::vector<std::string> texts;
  for (const ReadCase& c : read_cases())
    texts.push_back(c.text);
  std::mt19937 random(11);
  static const char* const pieces[] = {"a",  "B",    "-",        " ",    ".", "\"", "'", "\\", "\t",
                                       "\n", "\x01", "\xC3\xA9", "\xFF", "[", "]",  "=", "#"};
  auto text = [&] { return random_text(random, pieces, 4); };
  for (int round = 0; round < 400; ++round) {
    RuleMap rules;
    for (std::size_t n = random() % 5; n > 0; --n)
      rules[text()] = Rule{text(), text(), n % 2 == 0 ? RuleMode::copy : RuleMode::link};
    std::string written = encode_rules(rules);
    texts.push_back(written);
    if (!written.empty()) {
      std::string damaged = written;
      damaged[random() % damaged.size()] = pieces[random() % std::size(pieces)][0];
      texts.push_back(damaged);
      texts.push_back(written.substr(0, random() % written.size()));
      texts.push_back(written + written);
    }
  }

  test::ScopedTempDir dir;
  test::ScopedChdir here(dir.path());
  ASSERT_EQ(mkdir(".plim", 0777), 0);
  for (const std::string& t : texts) {
    test::write_file(".plim/p.toml", t);
    Profile loaded{"p", {}, {}};
    Status load = loaded.load();
    ProfileView view;
    Status viewed = loaded.load_view(view);
    ASSERT_EQ(viewed.ok(), load.ok()) << t;
    if (!load.ok()) {
      EXPECT_EQ(viewed.error().message, load.error().message) << t;
      EXPECT_TRUE(view.empty()) << t;
      continue;
    }
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < view.size(); ++i)
      names.emplace_back(view[i].name);
    for (const auto& entry : loaded.rules) {
      expected.push_back(entry.first);
      std::optional<RuleView> found = view.find(entry.first);
      ASSERT_TRUE(found) << t;
      EXPECT_EQ(found->name, entry.first) << t;
      EXPECT_EQ((Rule{std::string(found->src), std::string(found->dst), found->mode}), entry.second)
          << t;
    }
    EXPECT_EQ(names, expected) << t;
    EXPECT_EQ(view_rules(view), loaded.rules) << t;
  }
}

}  // namespace
}  // namespace plim
