// The TOML 1.0.0 conformance corpus in tests/data/toml-test: every invalid
// document is rejected, every valid one is accepted and decodes to exactly
// its tagged JSON.
#include "toml.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace plim::toml {
namespace {

const std::string corpus = std::string(PLIM_TEST_DATA) + "/toml-test/";

// Just enough JSON for the corpus: objects, arrays and strings (the tagged
// form keeps every scalar in a string).
struct Json {
  enum class Type { object, array, string } type = Type::string;
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;
  std::string text;

  const Json* member(const std::string& key) const {
    for (const auto& entry : members)
      if (entry.first == key)
        return &entry.second;
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  bool read(Json& out) {
    if (!value(out))
      return false;
    blanks();
    return pos_ == text_.size();
  }

 private:
  void blanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
  }
  bool eat(char c) {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool value(Json& out) {
    blanks();
    if (pos_ >= text_.size())
      return false;
    if (text_[pos_] == '"') {
      out.type = Json::Type::string;
      return string(out.text);
    }
    if (eat('[')) {
      out.type = Json::Type::array;
      if (eat(']'))
        return true;
      do {
        out.items.emplace_back();
        if (!value(out.items.back()))
          return false;
      } while (eat(','));
      return eat(']');
    }
    if (eat('{')) {
      out.type = Json::Type::object;
      if (eat('}'))
        return true;
      do {
        out.members.emplace_back();
        blanks();
        if (!string(out.members.back().first) || !eat(':') || !value(out.members.back().second))
          return false;
      } while (eat(','));
      return eat('}');
    }
    return false;
  }
  bool hex4(unsigned& code) {
    if (pos_ + 4 > text_.size())
      return false;
    code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
    pos_ += 4;
    return true;
  }
  static void utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool string(std::string& out) {
    if (pos_ >= text_.size() || text_[pos_] != '"')
      return false;
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"')
        return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size())
        return false;
      char e = text_[pos_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code))
            return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(low))
              return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(out, code);
          break;
        }
        default:
          out += e;
      }
    }
    return false;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

// An independent reading of the corpus's date-time texts, such as
// "1987-07-05T17:45:56.123+08:00", "1979-05-27" or "07:32:00".
bool read_json_date_time(const std::string& text, DateTime& out) {
  const char* s = text.c_str();
  int used = 0;
  Date date;
  if (std::sscanf(s, "%4d-%2d-%2d%n", &date.year, &date.month, &date.day, &used) == 3) {
    out.date = date;
    s += used;
    if (*s == '\0')
      return true;
    if (*s != 'T')
      return false;
    ++s;
  }
  if (std::sscanf(s, "%2d:%2d:%2d%n", &out.time.hour, &out.time.minute, &out.time.second, &used) !=
      3)
    return false;
  s += used;
  if (*s == '.') {
    ++s;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; ++s, ++digits)
      if (digits < 9)
        out.time.nanosecond = out.time.nanosecond * 10 + (*s - '0');
    for (; digits < 9; ++digits)
      out.time.nanosecond *= 10;
  }
  if (*s == 'Z')
    return s[1] == '\0';
  if (*s == '+' || *s == '-') {
    int hours = 0;
    int minutes = 0;
    if (std::sscanf(s + 1, "%2d:%2d", &hours, &minutes) != 2)
      return false;
    out.offset_minutes = (*s == '-' ? -1 : 1) * (hours * 60 + minutes);
    return true;
  }
  return *s == '\0';
}

const char* tag_of(Kind kind) {
  switch (kind) {
    case Kind::string:
      return "string";
    case Kind::integer:
      return "integer";
    case Kind::floating:
      return "float";
    case Kind::boolean:
      return "bool";
    case Kind::offset_date_time:
      return "datetime";
    case Kind::local_date_time:
      return "datetime-local";
    case Kind::local_date:
      return "date-local";
    case Kind::local_time:
      return "time-local";
    default:
      return "container";
  }
}

bool same_scalar(const Value& value, const std::string& text) {
  switch (value.kind()) {
    case Kind::string:
      return value.as_string() == text;
    case Kind::integer:
      return value.as_integer() == std::stoll(text);
    case Kind::floating: {
      double expected = std::strtod(text.c_str(), nullptr);
      double actual = value.as_floating();
      if (std::isnan(expected))
        return std::isnan(actual);
      return actual == expected && std::signbit(actual) == std::signbit(expected);
    }
    case Kind::boolean:
      return (value.as_boolean() ? "true" : "false") == text;
    default: {
      DateTime expected;
      if (!read_json_date_time(text, expected))
        return false;
      const DateTime& actual = value.as_date_time();
      return actual.date.year == expected.date.year && actual.date.month == expected.date.month &&
             actual.date.day == expected.date.day && actual.time.hour == expected.time.hour &&
             actual.time.minute == expected.time.minute &&
             actual.time.second == expected.time.second &&
             actual.time.nanosecond == expected.time.nanosecond &&
             actual.offset_minutes == expected.offset_minutes;
    }
  }
}

bool same(const Value& value, const Json& json, const std::string& path, std::string& why);

bool same_table(const Table& table, const Json& json, const std::string& path, std::string& why) {
  if (json.type != Json::Type::object || table.size() != json.members.size()) {
    why = path + ": not a table of " + std::to_string(json.members.size()) + " keys";
    return false;
  }
  for (const auto& member : json.members) {
    const Value* inner = table.find(member.first);
    std::string inner_path = path + "." + member.first;
    if (inner == nullptr) {
      why = inner_path + ": missing";
      return false;
    }
    if (!same(*inner, member.second, inner_path, why))
      return false;
  }
  return true;
}

// Whether `value` decodes to `json`; otherwise `why` names the first place
// that differs.
bool same(const Value& value, const Json& json, const std::string& path, std::string& why) {
  const Json* type = json.member("type");
  const Json* text = json.member("value");
  bool tagged = json.type == Json::Type::object && json.members.size() == 2 && type != nullptr &&
                type->type == Json::Type::string && text != nullptr &&
                text->type == Json::Type::string;
  if (tagged) {
    if (type->text != tag_of(value.kind())) {
      why = path + ": kind " + tag_of(value.kind()) + ", expected " + type->text;
      return false;
    }
    if (!same_scalar(value, text->text)) {
      why = path + ": value differs from " + text->text;
      return false;
    }
    return true;
  }
  if (json.type == Json::Type::array) {
    const Array& items = value.as_array();
    if (value.kind() != Kind::array || items.size() != json.items.size()) {
      why = path + ": not an array of " + std::to_string(json.items.size());
      return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!same(items[i], json.items[i], path + "[" + std::to_string(i) + "]", why))
        return false;
    return true;
  }
  if (value.kind() != Kind::table) {
    why = path + ": not a table";
    return false;
  }
  return same_table(value.as_table(), json, path, why);
}

// Reads the documents named in a list file, one path a line.
std::vector<std::string> read_list(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream list(test::read_file(corpus + name));
  for (std::string line; std::getline(list, line);)
    if (!line.empty())
      lines.push_back(line);
  return lines;
}

TEST(TomlCorpusTest, RejectsInvalidAndDecodesValidDocumentsExactly) {
  std::vector<std::string> failures;

  std::size_t invalid_total = 0;
  std::size_t rejected = 0;
  for (const std::string& name : read_list("invalid-1.0.0.txt")) {
    ++invalid_total;
    if (!parse(test::read_file(corpus + name)).ok()) {
      ++rejected;
    } else {
      failures.push_back(name + ": accepted");
    }
  }

  std::size_t valid_total = 0;
  std::size_t decoded = 0;
  for (const std::string& name : read_list("valid-1.0.0.txt")) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".toml") != 0)
      continue;
    ++valid_total;
    std::string json_name = name.substr(0, name.size() - 5) + ".json";
    Json expected;
    std::string json_text = test::read_file(corpus + json_name);
    ASSERT_TRUE(JsonReader(json_text).read(expected)) << json_name;
    Result<Table> document = parse(test::read_file(corpus + name));
    if (!document.ok()) {
      failures.push_back(name + ": " + document.error().message);
      continue;
    }
    std::string why;
    if (!same_table(*document, expected, "", why)) {
      failures.push_back(name + ": " + why);
      continue;
    }
    ++decoded;
  }

  std::printf("invalid documents rejected: %zu of %zu\n", rejected, invalid_total);
  std::printf("valid documents accepted and equal: %zu of %zu\n", decoded, valid_total);
  std::string report;
  for (const std::string& failure : failures)
    report += failure + "\n";
  EXPECT_TRUE(failures.empty()) << report;
  EXPECT_EQ(invalid_total, 499U);
  EXPECT_EQ(valid_total, 210U);
}

}  // namespace
}  // namespace plim::toml
