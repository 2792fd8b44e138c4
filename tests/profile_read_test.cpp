// Profile texts as the direct reader and the full TOML reader read them: the
// layout that encode_rules writes and the forms written by hand are read
// directly, the rest by the full reader, and both must give the same rules
// (or the same refusal).
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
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

// The reading rules applied plainly to the document that the full TOML
// reader gives: the reference that the direct reader is compared with.
std::optional<RuleMap> reference_rules(const std::string& text) {
  Result<toml::Table> document = toml::parse(text);
  if (!document.ok())
    return std::nullopt;
  RuleMap rules;
  for (const auto& [name, value] : *document) {
    const toml::Value* src = nullptr;
    const toml::Value* dst = nullptr;
    const toml::Value* mode = nullptr;
    if (value.kind() == toml::Kind::table) {
      src = value.as_table().find("src");
      dst = value.as_table().find("dst");
      mode = value.as_table().find("mode");
    } else if (value.kind() == toml::Kind::array && value.as_array().size() >= 3) {
      src = &value.as_array()[0];
      dst = &value.as_array()[1];
      mode = &value.as_array()[2];
    }
    if (src == nullptr || dst == nullptr || mode == nullptr || src->kind() != toml::Kind::string ||
        dst->kind() != toml::Kind::string)
      return std::nullopt;
    std::string mode_name = mode->as_string();
    if (mode->kind() == toml::Kind::table) {
      const toml::Table& table = mode->as_table();
      if (table.size() != 1)
        return std::nullopt;
      const toml::Value& inner = table.begin()->second;
      bool empty = (inner.kind() == toml::Kind::table && inner.as_table().empty()) ||
                   (inner.kind() == toml::Kind::array && inner.as_array().empty());
      mode_name = empty ? table.begin()->first : "";
    } else if (mode->kind() != toml::Kind::string) {
      return std::nullopt;
    }
    if (mode_name != "copy" && mode_name != "link")
      return std::nullopt;
    rules.emplace(name, Rule{src->as_string(), dst->as_string(),
                             mode_name == "copy" ? RuleMode::copy : RuleMode::link});
  }
  return rules;
}

// Pieces of names and paths, each with a way that a basic string may write
// it ("" where only the piece itself will do).
struct Piece {
  const char* text;
  const char* escaped;
};
constexpr Piece kPieces[] = {
    {"a", ""},
    {"B", "\\u0042"},
    {"-", ""},
    {" ", ""},
    {".", ""},
    {"/", ""},
    {"#", ""},
    {"=", ""},
    {"[", ""},
    {"\"", "\\\""},
    {"'", ""},
    {"\\", "\\\\"},
    {"\t", "\\t"},
    {"\n", "\\n"},
    {"\x01", "\\u0001"},
    {"\x7F", "\\U0000007F"},
    {"\xC3\xA9", "\\u00E9"},
    {"\xC2\x80", "\\u0080"},
    {"\xC5\x81", "\\u0141"},
    {"\xF0\x9F\x98\x80", "\\U0001F600"},
};

// Writes TOML by hand, as a person may: every choice at random.
class HandWriter {
 public:
  explicit HandWriter(std::mt19937& random) : random_(random) {}

  bool coin() { return random_() % 2 == 0; }
  std::size_t pick(std::size_t n) { return random_() % n; }

  // A text of up to five pieces, as their indices.
  std::vector<std::size_t> text() {
    std::vector<std::size_t> pieces(pick(6));
    for (std::size_t& piece : pieces)
      piece = pick(std::size(kPieces));
    return pieces;
  }

  static std::string raw(const std::vector<std::size_t>& pieces) {
    std::string text;
    for (std::size_t piece : pieces)
      text += kPieces[piece].text;
    return text;
  }

  // Whether the pieces hold none of `banned`.
  static bool holds_none(const std::vector<std::size_t>& pieces, std::string_view banned) {
    for (std::size_t piece : pieces)
      if (std::string_view(kPieces[piece].text).find_first_of(banned) != std::string_view::npos)
        return false;
    return true;
  }

  // A piece in a basic string: escaped where it must be, else either way.
  std::string basic_piece(std::size_t piece, bool multi_line) {
    const Piece& p = kPieces[piece];
    bool must = std::string_view("\"\\\x01\x7F").find(p.text[0]) != std::string_view::npos ||
                (!multi_line && p.text[0] == '\n');
    bool may = *p.escaped != '\0' && !(multi_line && p.text[0] == '\n');
    return must || (may && coin()) ? p.escaped : p.text;
  }

  // A string value in one of the four forms that can hold it.
  std::string string(const std::vector<std::size_t>& pieces, bool one_line = false) {
    bool literal = holds_none(pieces, "'\x01\x7F");
    switch (pick(one_line ? 2 : 4)) {
      case 1:
        if (literal && holds_none(pieces, "\n"))
          return "'" + raw(pieces) + "'";
        break;
      case 2: {
        std::string text = "\"\"\"\n";
        for (std::size_t piece : pieces) {
          // A line-ending backslash drops the blanks and line breaks after
          // it: only before a piece that is none of those.
          if (std::string_view(" \t\n").find(kPieces[piece].text[0]) == std::string_view::npos &&
              pick(4) == 0)
            text += "\\  \n  \n\t";
          text += basic_piece(piece, true);
        }
        return text + "\"\"\"";
      }
      case 3:
        if (literal)
          return "'''\n" + raw(pieces) + "'''";
        break;
    }
    std::string text = "\"";
    for (std::size_t piece : pieces)
      text += basic_piece(piece, false);
    return text + "\"";
  }

  // A key: bare where it may be, else quoted.
  std::string key(const std::vector<std::size_t>& pieces) {
    std::string text = raw(pieces);
    if (toml::is_bare_key(text) && coin())
      return text;
    return string(pieces, true);
  }

  std::string key(const char* name) {
    switch (pick(4)) {
      case 0:
        return std::string("\"") + name + "\"";
      case 1:
        return std::string("'") + name + "'";
      default:
        return name;
    }
  }

  std::string blanks() {
    static const char* const options[] = {"", " ", "  ", "\t"};
    return options[pick(std::size(options))];
  }

  std::string assign() { return blanks() + "=" + blanks(); }

  // The end of a line: blanks, maybe a comment.
  std::string line_end() {
    std::string text = blanks();
    if (pick(4) == 0)
      text += "# a comment, \"quoted\" = [not a table]\t'";
    return text + "\n";
  }

  // Lines between others: none, blank or comments.
  std::string between() {
    std::string text;
    for (std::size_t n = pick(3); n > 0; --n)
      text += coin() ? blanks() + "\n" : blanks() + "#" + blanks() + "note\n";
    return text;
  }

  std::string mode(RuleMode mode) {
    std::string name = rule_mode_text(mode);
    switch (pick(4)) {
      case 0:
        return "{" + blanks() + key(name.c_str()) + assign() +
               (coin() ? "{}" : "[" + blanks() + "]") + blanks() + "}";
      case 1:
        return "'" + name + "'";
      case 2:
        return "\"\\u" + std::string(name[0] == 'c' ? "0063" : "006C") + name.substr(1) + "\"";
      default:
        return "\"" + name + "\"";
    }
  }

  // The key/value pairs of a rule in some order, with an ignored key or two.
  std::vector<std::pair<std::string, std::string>> pairs(const std::string& src,
                                                         const std::string& dst,
                                                         const std::string& mode) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {key("src"), src}, {key("dst"), dst}, {key("mode"), mode}};
    if (pick(4) == 0)
      pairs.emplace_back("note", string({0, 3, 1}));
    if (pick(4) == 0)
      pairs.emplace_back("\"flag\"", coin() ? "true" : "false");
    std::shuffle(pairs.begin(), pairs.end(), random_);
    return pairs;
  }

  // A profile holding `rules` (given as pieces): some on the root table as
  // inline tables, arrays or dotted keys, the rest as sections after them.
  std::string profile(
      const std::vector<std::tuple<std::vector<std::size_t>, std::vector<std::size_t>,
                                   std::vector<std::size_t>, RuleMode>>& rules) {
    std::string root;
    std::string sections;
    for (const auto& [name_pieces, src_pieces, dst_pieces, rule_mode] : rules) {
      std::string name = key(name_pieces);
      std::string src = string(src_pieces);
      std::string dst = string(dst_pieces);
      std::string mode_text = mode(rule_mode);
      std::string& out = pick(3) == 0 ? root : sections;
      out += between();
      if (&out == &sections) {
        out += "[" + blanks() + name + blanks() + "]" + line_end();
        for (const auto& [k, v] : pairs(src, dst, mode_text))
          out += between() + blanks() + k + assign() + v + line_end();
      } else if (pick(3) == 0) {
        out += name + assign() + "[";
        std::string elements[] = {src, dst, mode_text, string({0})};
        for (std::size_t i = 0; i < 3 + pick(2); ++i)
          out += (i > 0 ? "," : "") + (coin() ? line_end() : blanks()) + elements[i];
        out += (coin() ? "," : "") + line_end() + "]" + line_end();
      } else if (coin()) {
        out += name + assign() + "{";
        bool first = true;
        for (const auto& [k, v] : pairs(src, dst, mode_text)) {
          out += (first ? "" : ",") + blanks() + k + assign() + v;
          first = false;
        }
        out += blanks() + "}" + line_end();
      } else {
        for (const auto& [k, v] : pairs(src, dst, mode_text))
          out += blanks() + name + blanks() + "." + blanks() + k + assign() + v + line_end();
      }
    }
    std::string text = (pick(8) == 0 ? "\xEF\xBB\xBF" : "") + root + sections + between();
    if (pick(6) == 0) {
      std::string crlf;
      for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      text = crlf;
    }
    if (!text.empty() && text.back() == '\n' && pick(6) == 0) {
      text.pop_back();
      if (!text.empty() && text.back() == '\r')
        text.pop_back();
    }
    return text;
  }

 private:
  std::mt19937& random_;
};

// Profiles written by hand in every form the direct reader takes read to
// the rules written, as the full reader reads them; damaged, as are written
// profiles, whatever the direct reader still takes the full reader reads
// alike, and decoding fails exactly where the full reader fails.
TEST(ProfileReadTest, HandWrittenProfilesReadDirectlyAsTheFullReaderReadsThem) {
  std::mt19937 random(44);
  HandWriter write(random);
  static const char damage[] = "\"'\\\n\r#=[]{},. x\x01";
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::tuple<std::vector<std::size_t>, std::vector<std::size_t>,
                           std::vector<std::size_t>, RuleMode>>
        pieces;
    RuleMap rules;
    for (std::size_t n = write.pick(5); n > 0; --n) {
      std::vector<std::size_t> name = write.text();
      if (rules.count(HandWriter::raw(name)) != 0)
        continue;
      pieces.emplace_back(name, write.text(), write.text(),
                          write.coin() ? RuleMode::copy : RuleMode::link);
      const auto& rule = pieces.back();
      rules[HandWriter::raw(name)] = Rule{HandWriter::raw(std::get<1>(rule)),
                                          HandWriter::raw(std::get<2>(rule)), std::get<3>(rule)};
    }
    std::string text = write.profile(pieces);
    ASSERT_EQ(reference_rules(text), std::optional<RuleMap>(rules)) << text;
    EXPECT_EQ(read_rules_directly(text), std::optional<RuleMap>(rules)) << text;
    Result<RuleMap> decoded = decode_rules(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, rules) << text;

    // The hand-written text and the written one.
    const std::string texts[] = {text, encode_rules(rules)};
    for (int n = 0; n < 8 && !texts[n % 2].empty(); ++n) {
      std::string damaged = texts[n % 2];
      std::size_t at = write.pick(damaged.size());
      if (write.coin())
        damaged[at] = damage[write.pick(sizeof damage - 1)];
      else
        damaged.erase(at, 1 + write.pick(3));
      std::optional<RuleMap> expected = reference_rules(damaged);
      if (std::optional<RuleMap> direct = read_rules_directly(damaged)) {
        EXPECT_EQ(direct, expected) << damaged;
      }
      Result<RuleMap> read = decode_rules(damaged);
      ASSERT_EQ(read.ok(), expected.has_value()) << damaged;
      if (expected) {
        EXPECT_EQ(*read, *expected) << damaged;
      }
    }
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
