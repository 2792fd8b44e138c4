// The TOML 1.0.0 conformance corpus in tests/data/toml-test: every invalid
// document is rejected, every valid one is accepted and decodes to exactly
// its tagged JSON.
#include "toml.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace plim::toml {
namespace {

// Checks the TOML parser against documents on disk: those of one list must fail to parse, those of
// the other must parse and equal the JSON file beside them. The test hands each parsed table and
// its JSON to same_table, which calls same for each member; same calls itself for array items and
// returns to same_table for tables, so both trees are walked in step down to the scalars. The
// first difference ends the walk and leaves its place in `why`. The test gathers one line for each
// failing document, so that one run reports them all.
const std::string corpus = std::string(PLIM_TEST_DATA) + "/toml-test/";

// The expected JSON of the corpus, in toml-test's tagged form: every scalar is
// an object {"type": ..., "value": ...} whose value is a string, so no number
// passes through the JSON reader's own number type.
using Json = nlohmann::json;

// An independent reading of the corpus's date-time texts, such as
// "1987-07-05T17:45:56.123+08:00", "1979-05-27" or "07:32:00".
bool read_json_date_time(const std::string& text, DateTime& out) {
  const char* s = text.c_str();
  // %n stores how many characters were read and does not add to sscanf's result, so 3 still means
  // three numbers; for "1979-05-27" it leaves 10 here.
  int used = 0;
  // Scanned into a local first: for "07:32:00" the scan takes 07 as a year and then fails at the
  // colon, and that 7 must not reach out.date.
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
  // Keeps nine digits, skips the rest without rounding, then pads with zeros: ".5" gives 5,
  // multiplied by ten eight times, so 500000000.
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
    // The sign applies to hours and minutes together: "-07:30" gives -(7 * 60 + 30) = -450.
    out.offset_minutes = (*s == '-' ? -1 : 1) * (hours * 60 + minutes);
    return true;
  }
  return *s == '\0';
}

// Arrays and tables share one word that is no scalar's tag, so a container found where the JSON
// has a tagged scalar fails the comparison of types in same.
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

// Expects that same has already matched the value's kind with the JSON's type, so the default
// branch sees date-time kinds only.
bool same_scalar(const Value& value, const std::string& text) {
  switch (value.kind()) {
    case Kind::string:
      return value.as_string() == text;
    case Kind::integer:
      return value.as_integer() == std::stoll(text);
    case Kind::floating: {
      double expected = std::strtod(text.c_str(), nullptr);
      double actual = value.as_floating();
      // NaN equals nothing, itself included, so it needs its own test; the sign of a NaN is not
      // compared.
      if (std::isnan(expected))
        return std::isnan(actual);
      // The sign bit tells -0.0 from 0.0, which == takes as equal.
      return actual == expected && std::signbit(actual) == std::signbit(expected);
    }
    case Kind::boolean:
      return (value.as_boolean() ? "true" : "false") == text;
    default: {
      DateTime expected;
      if (!read_json_date_time(text, expected))
        return false;
      // Compares every field, also those that the kind does not have: a local time passes only if
      // its date and offset are those of a fresh DateTime.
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

// Declared ahead because same_table and same call each other.
bool same(const Value& value, const Json& json, const std::string& path, std::string& why);

// Equal sizes and every JSON key found together mean that the table has no extra key, so the table
// itself need not be walked.
bool same_table(const Table& table, const Json& json, const std::string& path, std::string& why) {
  if (!json.is_object() || table.size() != json.size()) {
    why = path + ": not a table of " + std::to_string(json.size()) + " keys";
    return false;
  }
  for (const auto& member : json.items()) {
    const Value* inner = table.find(member.key());
    // The root's path is empty, so a nested place reads as ".a.b[2]".
    std::string inner_path = path + "." + member.key();
    if (inner == nullptr) {
      why = inner_path + ": missing";
      return false;
    }
    if (!same(*inner, member.value(), inner_path, why))
      return false;
  }
  return true;
}

// Whether `value` decodes to `json`; otherwise `why` names the first place
// that differs.
bool same(const Value& value, const Json& json, const std::string& path, std::string& why) {
  // A table with keys of its own named type and value is not mistaken for a scalar, since its
  // members are objects and not strings. The contains calls must come first: [] on a const Json
  // needs the key to exist.
  bool tagged = json.is_object() && json.size() == 2 && json.contains("type") &&
                json["type"].is_string() && json.contains("value") && json["value"].is_string();
  if (tagged) {
    const std::string& type = json["type"].get_ref<const std::string&>();
    const std::string& text = json["value"].get_ref<const std::string&>();
    if (type != tag_of(value.kind())) {
      why = path + ": kind " + tag_of(value.kind()) + ", expected " + type;
      return false;
    }
    if (!same_scalar(value, text)) {
      why = path + ": value differs from " + text;
      return false;
    }
    return true;
  }
  if (json.is_array()) {
    // Taking the array before the kind is checked does no harm, as another kind gives an empty
    // one; the check below is still needed, or a string would match an empty JSON array.
    const Array& items = value.as_array();
    if (value.kind() != Kind::array || items.size() != json.size()) {
      why = path + ": not an array of " + std::to_string(json.size());
      return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!same(items[i], json[i], path + "[" + std::to_string(i) + "]", why))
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
    // The list may name other files too, which are not counted. The length is tested first because
    // size() - 5 would wrap around for a shorter name.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".toml") != 0)
      continue;
    ++valid_total;
    std::string json_name = name.substr(0, name.size() - 5) + ".json";
    // Without exceptions, broken JSON gives a discarded value, so the assertion below can name the
    // file.
    Json expected = Json::parse(test::read_file(corpus + json_name), nullptr,
                                /*allow_exceptions=*/false);
    ASSERT_FALSE(expected.is_discarded()) << json_name;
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
  // The exact totals keep an empty, unreadable or shortened list from passing merely because
  // nothing in it failed.
  EXPECT_EQ(invalid_total, 499U);
  EXPECT_EQ(valid_total, 210U);
}

}  // namespace
}  // namespace plim::toml
