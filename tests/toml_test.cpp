// The TOML reader beyond the conformance corpus: values and their kinds,
// table rules, error positions, limits against hostile input, the string
// encoder that the profile writer uses, and the lexical classes.
#include "toml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace plim::toml {
namespace {

// Tests the TOML reader and encoder by turning parsed values into plain text and comparing it with
// tables of expected strings. read and read_value parse a text and give either its description or
// the error message, so that one table can mix accepted and refused input. Further tests try the
// nesting limit, large documents and randomly damaged text. The encoder tests check exact output
// and then parse random texts back. The last test compares the lexical scans with simple
// byte-by-byte versions in the reference namespace, which serve as the standard of truth.
std::string two_digits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string date_text(const Date& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

// The nanoseconds are padded to nine digits because they stand after a decimal point: 1000000 must
// print as .001000000, as .1000000 would read as a tenth.
std::string time_text(const Time& time) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%09d", time.hour, time.minute, time.second,
                time.nanosecond);
  return text;
}

// The shortest text that reads back as `number`, fixed or scientific,
// whichever is shorter (fixed on a tie), as std::to_chars writes it: its
// overloads for floating point came with GCC 11's C++ library only.
std::string shortest_text(double number) {
  // NaN and the infinities must leave first: their printed text has no 'e', so the search for the
  // exponent below would find nothing.
  if (std::isnan(number))
    return std::signbit(number) ? "-nan" : "nan";
  if (std::isinf(number))
    return number < 0 ? "-inf" : "inf";
  char scientific[64];
  int digits = 1;
  for (;; ++digits) {
    std::snprintf(scientific, sizeof scientific, "%.*e", digits - 1, number);
    // Tries one more significant digit each time until the text reads back as the same double.
    // Seventeen digits are enough for every double, so the loop ends there without the test.
    if (digits == 17 || std::strtod(scientific, nullptr) == number)
      break;
  }
  // The exponent tells how many decimals the same digits need in fixed form: 1000.55 is
  // 1.00055e+03 with 6 digits, so 6 - 1 - 3 = 2 decimals. Whole numbers such as 1000 come out
  // negative here and are raised to 0.
  int exponent = std::atoi(std::strchr(scientific, 'e') + 1);
  // Has room for both extremes: 309 digits before the point near the largest double, and 324
  // decimals for 5e-324.
  char fixed[400];
  std::snprintf(fixed, sizeof fixed, "%.*f", std::max(0, digits - 1 - exponent), number);
  // 10000 and 1e+04 are equally long, so the fixed form wins; 100000 loses to 1e+05.
  return std::strlen(fixed) <= std::strlen(scientific) ? fixed : scientific;
}

// A value as "kind:value", every field shown, so that tables of cases can
// state exact expectations.
std::string describe(const Value& value) {
  // Taken before the kind is known, which works because an accessor of another kind gives an empty
  // value; only the date-time cases use it.
  const DateTime& dt = value.as_date_time();
  switch (value.kind()) {
    case Kind::string:
      return "string:" + value.as_string();
    case Kind::integer:
      return "integer:" + std::to_string(value.as_integer());
    case Kind::floating:
      return "float:" + shortest_text(value.as_floating());
    case Kind::boolean:
      return value.as_boolean() ? "bool:true" : "bool:false";
    case Kind::offset_date_time: {
      // The sign is written apart from the digits, so they need the absolute value: -450 becomes
      // "-07:30", whereas dividing it as it is would print "--7:-30".
      int offset = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
      return "datetime:" + date_text(dt.date) + "T" + time_text(dt.time) +
             (dt.offset_minutes < 0 ? "-" : "+") + two_digits(offset / 60) + ":" +
             two_digits(offset % 60);
    }
    case Kind::local_date_time:
      return "datetime-local:" + date_text(dt.date) + "T" + time_text(dt.time);
    case Kind::local_date:
      return "date-local:" + date_text(dt.date);
    case Kind::local_time:
      return "time-local:" + time_text(dt.time);
    // A comma follows each item, the last one too, so expected texts read "[integer:1,]" while an
    // empty array is "[]".
    case Kind::array: {
      std::string text = "[";
      for (const Value& item : value.as_array())
        text += describe(item) + ",";
      return text + "]";
    }
    case Kind::table: {
      std::string text = "{";
      for (const auto& entry : value.as_table())
        text += entry.first + "=" + describe(entry.second) + ",";
      return text + "}";
    }
  }
  return "?";
}

std::string describe(const Table& table) {
  std::string text = "{";
  for (const auto& entry : table)
    text += entry.first + "=" + describe(entry.second) + ",";
  return text + "}";
}

// The whole document described, or "error: " and the reader's message.
std::string read(const std::string& text) {
  Result<Table> document = parse(text);
  if (!document.ok())
    return "error: " + document.error().message;
  return describe(*document);
}

// The value of "v = {text}" described, or the error.
std::string read_value(const std::string& text) {
  // The prefix takes four columns, so the text starts at column 5; the error columns expected by
  // the callers of expect_values count from there.
  Result<Table> document = parse("v = " + text);
  if (!document.ok())
    return "error: " + document.error().message;
  const Value* value = document->find("v");
  return value == nullptr ? "missing" : describe(*value);
}

// An input and what it must give: for the reader a description or an "error: " text, for the
// encoders the encoded form.
struct Case {
  std::string text;
  std::string expected;
};

// Uses EXPECT and not ASSERT, so that one wrong case does not hide those after it.
void expect_values(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(read_value(c.text), c.expected) << "v = " << c.text;
}

void expect_documents(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(TomlParseTest, TableGivesAccessByKeyAndInDefinitionOrder) {
  Result<Table> document = parse(
      "zeta = 1\n"
      "alpha = 'x'\n"
      "[mid]\n"
      "b = true\n");
  ASSERT_TRUE(document.ok()) << document.error().message;
  std::vector<std::string> keys;
  for (const auto& entry : *document)
    keys.push_back(entry.first);
  // The keys are out of alphabetical order on purpose, so a table that sorted them would fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(document->size(), 3U);
  EXPECT_FALSE(document->empty());
  EXPECT_EQ(document->find("absent"), nullptr);
  EXPECT_EQ(document->find("alpha")->as_string(), "x");
  const Value* mid = document->find("mid");
  // Stops the test here on a missing key, since the lines below dereference the pointer.
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(mid->kind(), Kind::table);
  EXPECT_TRUE(mid->as_table().find("b")->as_boolean());
  // Accessors of another kind give empty values rather than failing.
  EXPECT_TRUE(mid->as_array().empty());
  EXPECT_EQ(mid->as_string(), "");
  EXPECT_TRUE(document->find("zeta")->as_table().empty());

  EXPECT_TRUE(parse("").value().empty());
  // A byte order mark, a comment, either kind of line end and lines of blanks alone still make an
  // empty document, not an error.
  EXPECT_TRUE(parse("\xEF\xBB\xBF# only a comment\r\n\n  \t\n").value().empty());
}

TEST(TomlParseTest, KeysInEveryForm) {
  expect_documents({
      {"bare-Key_1 = 1", "{bare-Key_1=integer:1,}"},
      {"1234 = 1", "{1234=integer:1,}"},
      {"\"a b\\u00E9\" = 1", "{a b\xC3\xA9=integer:1,}"},
      {"'C:\\x' = 1", "{C:\\x=integer:1,}"},
      {"\"\" = 1", "{=integer:1,}"},
      {"a . \"b.c\" .\t'd' = 1", "{a={b.c={d=integer:1,},},}"},
      {"3.14 = 1", "{3={14=integer:1,},}"},
      // A quoted key with a dot is one key, distinct from the dotted one.
      {"'a.b' = 1\na.b = 2", "{a.b=integer:1,a={b=integer:2,},}"},
      {"a = 1\n\"a\" = 2", "error: line 2, column 1: key a is already defined"},
      {"a = 1\n'\\u0061' = 2", "{a=integer:1,\\u0061=integer:2,}"},
      {"a = 1\n\"\\u0061\" = 2", "error: line 2, column 1: key a is already defined"},
      {"\"\"\"a\"\"\" = 1", "error: line 1, column 1: a key cannot be a multi-line string"},
      {"a.  = 1", "error: line 1, column 5: expected a key"},
  });
}

// Definition rules that the corpus leaves open or only touches once.
TEST(TomlParseTest, TablesAreDefinedOnceAndClosedWhereTheRulesSay) {
  // Each error stands at the start of the header or key that clashes, and names the path only as
  // far as the clash: [a.b] below an inline table a reports a, not a.b. Under a header the name is
  // relative to that table, so b = 1 under [a] reports b. Inside an inline table the column is
  // that of the inner key, as with the second b at column 19.
  expect_documents({
      // A header may define a table that an earlier header only implied, once.
      {"[a.b]\nx = 1\n[a]\ny = 2", "{a={b={x=integer:1,},y=integer:2,},}"},
      {"[a.b]\n[a]\n[a]", "error: line 3, column 1: key a is already defined"},
      // Dotted keys may fill a table that a header only implied; after that a
      // header can no longer define it.
      {"[a.b.c]\n[a]\nb.d = 1", "{a={b={c={},d=integer:1,},},}"},
      {"[a.b.c]\n[a]\nb.d = 1\n[a.b]", "error: line 4, column 1: key a.b is already defined"},
      // Tables made by dotted keys can hold sub-tables under headers, and be
      // extended by more dotted keys, but not be defined by a header.
      {"a.b = 1\n[a.c]\nd = 2", "{a={b=integer:1,c={d=integer:2,},},}"},
      {"[t]\nb.c = 1\nb.d = 2", "{t={b={c=integer:1,d=integer:2,},},}"},
      {"a.b = 1\n[a]", "error: line 2, column 1: key a is already defined"},
      // Inline tables are closed, to headers and to dotted keys alike.
      {"a = {}\n[a.b]", "error: line 2, column 1: inline table a cannot be extended"},
      {"a = {b = {}}\n[a.b.c]", "error: line 2, column 1: inline table a cannot be extended"},
      {"a = {b = 1}\na.c = 2", "error: line 2, column 1: key a is already defined"},
      {"a = {b.c = 1, b.d = 2}", "{a={b={c=integer:1,d=integer:2,},},}"},
      {"a = {b = {c = 1}, b.d = 2}", "error: line 1, column 19: key b is already defined"},
      // Arrays of tables: headers go to the last element; static arrays and
      // tables cannot be appended to.
      {"[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2",
       "{a=[{b={x=integer:1,},},{b={x=integer:2,},},],}"},
      {"[[a.b]]\n[a]\nc = 1", "{a={b=[{},],c=integer:1,},}"},
      {"[[a.b]]\n[a]\nb = 1", "error: line 3, column 1: key b is already defined"},
      {"a = [{}]\n[[a]]", "error: line 2, column 1: key a is not an array of tables"},
      {"a = [{}]\n[a.b]", "error: line 2, column 1: key a is not a table"},
      {"[ a . b ]\n[[ c ]]", "{a={b={},},c=[{},],}"},
      {"[ [a]]", "error: line 1, column 3: expected a key"},
      {"[[a] ]", "error: line 1, column 5: expected ']]' after a table name"},
      {"[a] b = 1", "error: line 1, column 5: expected a line break after a table header"},
  });
}

TEST(TomlParseTest, StringsDecodeExactly) {
  // Column 6 is the backslash: the opening quotation mark stands at column 5.
  const std::string not_scalar =
      "error: line 1, column 6: escape of a code point that is not a Unicode scalar value";
  expect_values({
      {"\"tab\\there\"", "string:tab\there"},
      {"\"\\b\\t\\n\\f\\r\\\"\\\\\"", "string:\b\t\n\f\r\"\\"},
      {"\"\\u00E9\\U0001F600\\u0000\"", std::string("string:\xC3\xA9\xF0\x9F\x98\x80\0", 14)},
      {"\"\\u0080\\u0141\\u07FF\\u0800\"", "string:\xC2\x80\xC5\x81\xDF\xBF\xE0\xA0\x80"},
      {"\"raw \xC3\xA9\tok\"", "string:raw \xC3\xA9\tok"},
      {"'C:\\Users\\n'", "string:C:\\Users\\n"},
      {"''", "string:"},
      {"\"\"\"\nline1\nline2\"\"\"", "string:line1\nline2"},
      {"\"\"\"\r\nline1\r\nline2\"\"\"", "string:line1\nline2"},
      {"\"\"\"one \\\n   \n\t two\"\"\"", "string:one two"},
      {"\"\"\"one \\  \r\n two\"\"\"", "string:one two"},
      {"\"\"\"a\"\"\"\"", "string:a\""},
      {"\"\"\"a\"\"\"\"\"", "string:a\"\""},
      {"\"\"\"\"\"a\"\"\"", "string:\"\"a"},
      {"'''\nit's\n'''", "string:it's\n"},
      {"''''a'''''", "string:'a''"},
      {"'''a\\b'''", "string:a\\b"},
      // The surrogate range is closed at both ends; its neighbours decode.
      {"\"\\uD7FF\\uE000\"", "string:\xED\x9F\xBF\xEE\x80\x80"},
      {"\"\\uD800\"", not_scalar},
      {"\"\\uDBFF\"", not_scalar},
      {"\"\\uDC00\"", not_scalar},
      {"\"\\uDFFF\"", not_scalar},
      {"\"\\U00110000\"", not_scalar},
      {"\"\\x41\"", "error: line 1, column 6: invalid escape"},
      {"\"\\u00E\"", "error: line 1, column 6: invalid escape"},
      {"\"\"\"a \\ b\"\"\"", "error: line 1, column 10: invalid escape"},
      {"\"a\x01\"", "error: line 1, column 7: control character in a string"},
      {"'a\x7F'", "error: line 1, column 7: control character in a string"},
      {"\"\"\"a\rb\"\"\"", "error: line 1, column 9: carriage return without line feed"},
      {"\"abc", "error: line 1, column 5: unterminated string"},
      {"\"abc\ndef\"", "error: line 1, column 5: unterminated string"},
      {"'''abc''", "error: line 1, column 5: unterminated string"},
      {"\"\"\"a\"\"\"\"\"\"", "error: line 1, column 14: expected a line break after a value"},
  });
}

TEST(TomlParseTest, NumbersInEveryFormAndRange) {
  // Number errors point at the start of the number, not at the bad character. The negative range
  // reaches one further than the positive, so the minus sign must be taken into account before the
  // range is judged. A float too large is an error, but one too small becomes 0. 9007199254740993
  // is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53. 0o0_755 is 7 * 64 +
  // 5 * 8 + 5 = 493.
  expect_values({
      {"+99", "integer:99"},
      {"-0", "integer:0"},
      {"1_000_000", "integer:1000000"},
      {"9223372036854775807", "integer:9223372036854775807"},
      {"-9223372036854775808", "integer:-9223372036854775808"},
      {"9223372036854775808", "error: line 1, column 5: integer out of range"},
      {"-9223372036854775809", "error: line 1, column 5: integer out of range"},
      {"0xDEAD_beef", "integer:3735928559"},
      {"0x7FFFFFFFFFFFFFFF", "integer:9223372036854775807"},
      {"0x8000000000000000", "error: line 1, column 5: integer out of range"},
      {"0o0_755", "integer:493"},
      {"0b1101", "integer:13"},
      {"012", "error: line 1, column 5: leading zeros are not allowed in a number"},
      {"1__0", "error: line 1, column 5: invalid number"},
      {"1_", "error: line 1, column 5: invalid number"},
      {"0x", "error: line 1, column 5: invalid number"},
      {"-0x1", "error: line 1, column 5: invalid number"},
      {"0b102", "error: line 1, column 5: invalid number"},
      {"3.14", "float:3.14"},
      {"-0.0", "float:-0"},
      {"+1e3", "float:1000"},
      {"6.626E-34", "float:6.626e-34"},
      {"1_000.5_5", "float:1000.55"},
      {"1e0_1", "float:10"},
      {"1e400", "error: line 1, column 5: float out of range"},
      {"1e-400", "float:0"},
      // Correctly rounded: halfway between two doubles, and the smallest
      // subnormal's half rounding up.
      {"9007199254740993.0", "float:9007199254740992"},
      {"2.4703282292062328e-324", "float:5e-324"},
      // Longer than the parser's stack buffer for the digits.
      {"1" + std::string(129, '0') + ".5", "float:1e+129"},
      {"inf", "float:inf"},
      {"-inf", "float:-inf"},
      {"+nan", "float:nan"},
      {"1.", "error: line 1, column 5: invalid number"},
      {"1.e5", "error: line 1, column 5: invalid number"},
      {".5", "error: line 1, column 5: expected a value"},
      {"01.5", "error: line 1, column 5: leading zeros are not allowed in a number"},
      {"1e", "error: line 1, column 5: invalid number"},
      {"infinity", "error: line 1, column 5: invalid number"},
      {"true", "bool:true"},
      {"false", "bool:false"},
      {"True", "error: line 1, column 5: expected a value"},
  });
}

TEST(TomlParseTest, DatesAndTimesAreValidated) {
  // Digits beyond the ninth of a fraction are cut off, not rounded. Second 60 is accepted as a
  // leap second, 61 is not. 2000 is a leap year because 400 divides it, 1900 is not. A blank after
  // a date may lead to a time or to a comment, so the reader must look further before it chooses.
  // A part that is missing is reported where it should begin (column 21 after 07:32), a part out
  // of range at its own start (column 24 for +24:00).
  expect_values({
      {"1979-05-27T07:32:00Z", "datetime:1979-05-27T07:32:00.000000000+00:00"},
      {"1979-05-27 07:32:00-07:30", "datetime:1979-05-27T07:32:00.000000000-07:30"},
      {"1979-05-27t07:32:00.5z", "datetime:1979-05-27T07:32:00.500000000+00:00"},
      {"1979-05-27T07:32:00.123456789123", "datetime-local:1979-05-27T07:32:00.123456789"},
      {"2000-02-29", "date-local:2000-02-29"},
      {"2024-02-29", "date-local:2024-02-29"},
      {"1979-05-27 # a date, then a comment", "date-local:1979-05-27"},
      {"23:59:60", "time-local:23:59:60.000000000"},
      {"00:00:00.001", "time-local:00:00:00.001000000"},
      {"1900-02-29", "error: line 1, column 5: invalid date"},
      {"2023-02-29", "error: line 1, column 5: invalid date"},
      {"2023-04-31", "error: line 1, column 5: invalid date"},
      {"2023-13-01", "error: line 1, column 5: invalid date"},
      {"2023-1-01", "error: line 1, column 11: invalid date or time"},
      {"24:00:00", "error: line 1, column 5: invalid time"},
      {"12:60:00", "error: line 1, column 5: invalid time"},
      {"12:00:61", "error: line 1, column 5: invalid time"},
      {"1979-05-27T07:32", "error: line 1, column 21: invalid time"},
      {"1979-05-27T07:32:00.", "error: line 1, column 25: invalid time"},
      {"1979-05-27T07:32:00+24:00", "error: line 1, column 24: invalid time offset"},
      {"1979-05-27T07:32:00+05", "error: line 1, column 27: invalid time offset"},
      {"07:32:00Z", "error: line 1, column 13: expected a line break after a value"},
  });
}

TEST(TomlParseTest, ArraysAndInlineTables) {
  // Arrays may span lines, hold comments and end with a comma; inline tables may do neither of the
  // two that are tried here, a trailing comma and a line break. The comma error stands at the
  // closing brace, column 12, since only there is it clear that no key follows.
  expect_values({
      {"[]", "[]"},
      {"[ 1, 'two', [3.5], {x = 4}, ]", "[integer:1,string:two,[float:3.5,],{x=integer:4,},]"},
      {"[\n  1, # one\n  2\n  ,\n]", "[integer:1,integer:2,]"},
      {"{}", "{}"},
      {"{ a = 1, b.c = 'x' }", "{a=integer:1,b={c=string:x,},}"},
      {"[1 2]", "error: line 1, column 8: expected ',' or ']' in an array"},
      {"[1,,2]", "error: line 1, column 8: expected a value"},
      {"{a = 1,}", "error: line 1, column 12: trailing comma in an inline table"},
      {"{a = 1\n}", "error: line 1, column 11: expected ',' or '}' in an inline table"},
      {"{a = 1, a = 2}", "error: line 1, column 13: key a is already defined"},
  });
}

TEST(TomlParseTest, ErrorsGiveLineAndColumnInCharacters) {
  // The refused byte sequences differ in kind: ED A0 80 would encode a surrogate, C0 AF is an
  // overlong slash, and E2 82 breaks off before its third byte. One byte order mark is skipped and
  // takes one column, so a second is refused as a key at column 2. That literal is split in two
  // because \xBFa would otherwise be read as a single hex escape.
  expect_documents({
      {"a = 1\nb = \n", "error: line 2, column 5: expected a value"},
      {"a = 1\n\nb 2", "error: line 3, column 3: expected '=' after a key"},
      // The column counts characters: "é" is two bytes but one column.
      {"a = \"\xC3\xA9\" x", "error: line 1, column 9: expected a line break after a value"},
      {"a = 1\r\nb = 2\r", "error: line 2, column 6: carriage return without line feed"},
      {"a = 1 # ok\x7F", "error: line 1, column 11: control character in a comment"},
      {"# x\n[a]\nx = 1\n[a]\n", "error: line 4, column 1: key a is already defined"},
      {"x = [1,\n  2", "error: line 2, column 4: expected ',' or ']' in an array"},
      {"a = \"ok\"\nb = \"\xFF\"", "error: line 2, column 6: invalid UTF-8"},
      {"a = '\xED\xA0\x80'", "error: line 1, column 6: invalid UTF-8"},
      {"a = '\xC0\xAF'", "error: line 1, column 6: invalid UTF-8"},
      {"a = 'x\xE2\x82'", "error: line 1, column 7: invalid UTF-8"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a = 1",
       "error: line 1, column 2: expected a key"},
  });
}

// Depth 2 gives "a = [[]]"; the key itself adds no level.
std::string nested_arrays(int depth) {
  return "a = " + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Depth 2 gives "a = {a = {a = 1}}": the innermost value is a number, so the braces alone make the
// depth.
std::string nested_inline_tables(int depth) {
  std::string text = "a = ";
  for (int i = 0; i < depth; ++i)
    text += "{a = ";
  text += "1";
  for (int i = 0; i < depth; ++i)
    text += "}";
  return text;
}

// A key of `parts` parts, as in k.k.k for 3; anything below 2 gives a single k.
std::string dotted(int parts) {
  std::string key = "k";
  for (int i = 1; i < parts; ++i)
    key += ".k";
  return key;
}

TEST(TomlParseTest, NestingIsBoundedInsteadOfExhaustingTheStack) {
  EXPECT_TRUE(parse(nested_arrays(max_nesting)).ok());
  // Four columns of "a = " and 128 allowed brackets put the first one too many at column 133.
  EXPECT_EQ(read(nested_arrays(max_nesting + 1)),
            "error: line 1, column 133: arrays and tables nested deeper than 128 levels");
  EXPECT_TRUE(parse(nested_inline_tables(max_nesting)).ok());
  EXPECT_FALSE(parse(nested_inline_tables(max_nesting + 1)).ok());
  // Hostile depths fail as quickly as shallow ones.
  EXPECT_FALSE(parse(nested_arrays(1000000)).ok());
  EXPECT_FALSE(parse(nested_inline_tables(200000)).ok());
  // Without a key in front, the brackets are read as a table header and not as nested arrays, so
  // this takes another path through the parser.
  EXPECT_FALSE(parse(std::string(1000000, '[')).ok());

  // Table names and dotted keys nest as well, and count together with the
  // arrays and inline tables below them.
  EXPECT_TRUE(parse("[" + dotted(max_nesting) + "]").ok());
  EXPECT_EQ(read("[" + dotted(max_nesting + 1) + "]"),
            "error: line 1, column 2: key nested deeper than 128 levels");
  // A single key may have 128 parts, although its last part names the value and not a table.
  EXPECT_TRUE(parse(dotted(max_nesting) + " = 1").ok());
  EXPECT_FALSE(parse(dotted(max_nesting + 1) + " = 1").ok());
  // The last part of the key is the number's own name, so this makes 64 + 64 = 128 tables; one
  // more part makes 129.
  EXPECT_TRUE(parse("[" + dotted(64) + "]\n" + dotted(65) + " = 1").ok());
  EXPECT_FALSE(parse("[" + dotted(64) + "]\n" + dotted(66) + " = 1").ok());
  // 100 tables from the header and 28 arrays reach 128 exactly; the 29th array goes past it.
  EXPECT_TRUE(parse("[" + dotted(100) + "]\n" + nested_arrays(28)).ok());
  EXPECT_FALSE(parse("[" + dotted(100) + "]\n" + nested_arrays(29)).ok());
  EXPECT_FALSE(parse("[" + dotted(100) + "]\n" + dotted(100) + " = 1").ok());
  // No name here has more than 70 parts, but each level is an array and the table inside it. They
  // count separately, so 70 levels come to 140, more than the limit.
  std::string table_arrays;
  for (int i = 0; i < 70; ++i)
    table_arrays += "[[" + dotted(i + 1) + "]]\n";
  EXPECT_FALSE(parse(table_arrays).ok());
}

TEST(TomlParseTest, LargeDocumentsReadInLinearTime) {
  // Quadratic key lookups would take minutes here.
  const int count = 200000;
  std::string many_keys;
  for (int i = 0; i < count; ++i)
    many_keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  Result<Table> document = parse(many_keys);
  ASSERT_TRUE(document.ok()) << document.error().message;
  ASSERT_EQ(document->size(), static_cast<std::size_t>(count));
  // Steps by 997 to sample the whole range without looking up every key.
  for (int i = 0; i < count; i += 997)
    EXPECT_EQ(document->find("k" + std::to_string(i))->as_integer(), i);
  EXPECT_EQ(document->find("k199999")->as_integer(), 199999);
  EXPECT_EQ(document->find("k200000"), nullptr);
  // The iterator can jump ahead, and the entry it lands on shows that definition order holds in a
  // large table as well.
  EXPECT_EQ((document->begin() + 12345)->first, "k12345");
  // The repeated key comes after 200000 lines, so the check for duplicates must cover the whole
  // table and still be fast.
  EXPECT_EQ(read(many_keys + "k4242 = 0\n"),
            "error: line 200001, column 1: key k4242 is already defined");

  std::string many_tables;
  for (int i = 0; i < count / 4; ++i)
    many_tables += "[t" + std::to_string(i) + "]\nx = 1\n";
  many_tables += "[t77]\n";
  EXPECT_EQ(read(many_tables), "error: line 100001, column 1: key t77 is already defined");

  std::string big_array = "a = [";
  for (int i = 0; i < count; ++i)
    big_array += "1,";
  // The loop leaves a comma after the last item, which an array allows. The short nested array and
  // the table array after it must still parse once the large one is done.
  big_array += "]\nb = [[[[]]]]\n[[t]]\n[[t]]\n";
  ASSERT_EQ(parse(big_array)->find("a")->as_array().size(), static_cast<std::size_t>(count));

  // 4 << 20 is 4194304 characters, all in one string.
  std::string long_text(4 << 20, 'x');
  EXPECT_EQ(parse("s = \"" + long_text + "\"")->find("s")->as_string(), long_text);
}

// Any byte sequence gives a document or an error; under the sanitizers this
// also shows that no read goes past the text.
TEST(TomlParseTest, DamagedInputNeverCrashes) {
  // Holds nearly every form of the syntax in a few lines, so that a cut or an edit at a random
  // place lands in many different parts of the parser. It must be valid itself, or most of the
  // damaged texts would stop at the same early error.
  const std::string seed =
      "# comment \xC3\xA9\n"
      "title = \"T\\u00E9st \\\"x\\\"\"\n"
      "lit = 'C:\\p'\n"
      "ml = \"\"\"\nline \\\n  next\"\"\"\n"
      "mll = '''\na''b'''\n"
      "n = [1, -2_0, 0x1F, 0o7, 0b1, 3.5e-2, inf, -nan, +0.0]\n"
      "d = [1979-05-27T07:32:00.99-07:00, 1979-05-27 07:32:00Z, 1979-05-27, 07:32:00]\n"
      "[a.\"b c\".'d']\n"
      "x = { y = 1, z.w = [true, false], e = {} }\n"
      "[[arr]]\n"
      "k = 1\r\n"
      "[[arr]]\n"
      "k.j = 2\n";
  ASSERT_TRUE(parse(seed).ok()) << parse(seed).error().message;
  for (std::size_t length = 0; length <= seed.size(); ++length) {
    // Each prefix in a buffer of its own size, so that reading one byte too
    // far is an out-of-bounds read.
    std::vector<char> prefix(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(length));
    (void)parse(std::string_view(prefix.data(), prefix.size()));
  }
  // Characters that have a meaning in TOML, and bytes that are wrong in a string or in UTF-8: one
  // of them changes the course of the parse far more often than a byte drawn at random.
  const std::string interesting =
      "\"'\\[]{}=.,#\n\r\t 0123456789_-+:eExobTZtrufalsinf\x7F\x80\xC3\xFF";
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % text.size();
      // One byte in three is any value at all; the others come from the list above.
      char byte = random() % 3 == 0 ? static_cast<char>(random() % 256)
                                    : interesting[random() % interesting.size()];
      switch (random() % 3) {
        case 0:
          text[at] = byte;
          break;
        case 1:
          text.insert(at, 1, byte);
          break;
        default:
          // Removes one to eight bytes; erase stops at the end of the text when fewer are left.
          text.erase(at, 1 + random() % 8);
          break;
      }
      // The next edit takes a random number modulo the text's size, which must not be zero.
      if (text.empty())
        text = "x";
    }
    // The copy has exactly the text's size, for the same reason as the prefixes above.
    std::vector<char> buffer(text.begin(), text.end());
    Result<Table> document = parse(std::string_view(buffer.data(), buffer.size()));
    // Either outcome is accepted, as an edit may leave the text valid; an error must still begin
    // with its position. rfind with position 0 looks at the start only.
    if (!document.ok()) {
      EXPECT_EQ(document.error().message.rfind("line ", 0), 0U);
    }
  }
}

TEST(TomlEncodeTest, KeysAreBareOnlyWhenTheyMayBe) {
  // An empty key needs quotation marks, or nothing would stand before the equals sign. Letters
  // outside ASCII need them too but are not escaped. The last text has an explicit length so that
  // its final NUL is part of it.
  const Case cases[] = {
      {"vimrc", "vimrc"},
      {"a-b_C9", "a-b_C9"},
      {"", "\"\""},
      {"git config", "\"git config\""},
      {"a.b", "\"a.b\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"it's", "\"it's\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1F\x7F\0", 4), "\"\\u0001\\u001F\\u007F\\u0000\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_key(c.text), c.expected) << c.text;
}

TEST(TomlEncodeTest, StringsUseTheReadableForm) {
  // A text with a line break goes into a multi-line form, with an extra break after the opening
  // delimiter that the reader drops again. A backslash calls for apostrophes, one or three, so
  // that it need not be doubled. That gives way to escapes where the text has three apostrophes in
  // a row, ends with one after a backslash, or holds a carriage return or another control
  // character except tab.
  const Case cases[] = {
      {"~/dotfiles/vimrc", "\"~/dotfiles/vimrc\""},
      {"", "\"\""},
      {"link", "\"link\""},
      {"\xC3\xA9 x", "\"\xC3\xA9 x\""},
      {"tab\tq\"", "\"tab\\tq\\\"\""},
      {"\x1B[0m", "\"\\u001B[0m\""},
      {"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
      {"x\n\"\"\"", "\"\"\"\nx\n\\\"\\\"\\\"\"\"\""},
      // With a backslash: literal, unless a literal could not hold the text.
      {"C:\\x", "'C:\\x'"},
      {"a\\\tb", "'a\\\tb'"},
      {"it's \\x", "'''it's \\x'''"},
      {"''a\\''b", "'''''a\\''b'''"},
      {"a\\\nb", "'''\na\\\nb'''"},
      {"a\\'", "\"a\\\\'\""},
      {"a\\'''b", "\"a\\\\'''b\""},
      {"a\\\rb", "\"a\\\\\\rb\""},
      {"a\\\x7F", "\"a\\\\\\u007F\""},
      {"\\\n\x01", "\"\"\"\n\\\\\n\\u0001\"\"\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_string(c.text), c.expected) << c.text;
}

TEST(TomlEncodeTest, EveryTextReadsBackExactly) {
  // Pieces that are delicate side by side: joined at random they make longer runs of quotation
  // marks, a break after a backslash, or CRLF from two halves. The NUL is built by count because
  // the literal "\0" would give an empty string.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "'",
                                           "''",
                                           "'''",
                                           "\"",
                                           "\"\"\"",
                                           "\\",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\r\n",
                                           "\x01",
                                           "\x1F",
                                           "\x7F",
                                           std::string(1, '\0'),
                                           "\xC3\xA9",
                                           "\xF0\x9F\x98\x80",
                                           "#",
                                           "=",
                                           ".",
                                           "[",
                                           "]"};
  std::mt19937 random(2024);
  int literal_forms = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to eight pieces, so the empty text comes up as well.
    std::size_t count = random() % 9;
    for (std::size_t i = 0; i < count; ++i)
      text += pieces[random() % pieces.size()];

    std::string encoded = encode_string(text);
    // Reading the first character is possible for the empty text too, which is encoded as two
    // quotation marks.
    if (encoded[0] == '\'')
      ++literal_forms;
    Result<Table> value = parse("k = " + encoded);
    ASSERT_TRUE(value.ok()) << encoded << ": " << value.error().message;
    ASSERT_EQ(value->find("k")->as_string(), text) << encoded;

    // Encodes the same text as a key and reads it back from a table header. One entry with exactly
    // that name shows that no dot or bracket in the text was taken as syntax.
    Result<Table> header = parse("[" + encode_key(text) + "]\n");
    ASSERT_TRUE(header.ok()) << encode_key(text) << ": " << header.error().message;
    ASSERT_EQ(header->size(), 1U);
    ASSERT_EQ(header->begin()->first, text) << encode_key(text);
    ASSERT_EQ(header->begin()->second.kind(), Kind::table);
  }
  // Makes sure that the literal forms were really tried; if the encoder stopped choosing them, the
  // checks above would still pass.
  EXPECT_GT(literal_forms, 500);
}

// The lexical classes by the plain per-character rules of TOML 1.0, as the
// reference that the word-at-a-time scans are compared with.
namespace reference {

// Spelled out as ASCII ranges, so that the result does not depend on the locale as isalnum's may.
bool is_bare_key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A control character other than tab, or DEL: raw in no one-line string.
bool is_forbidden_control(unsigned char c) {
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // count as below 0x20.
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

template <typename Stops>
std::size_t run(std::string_view text, Stops stops) {
  // Gives the length of the longest prefix without a stopping byte: the whole size when there is
  // none, and 0 for an empty text.
  std::size_t length = 0;
  while (length < text.size() && !stops(static_cast<unsigned char>(text[length])))
    ++length;
  return length;
}

std::size_t bare_key_run(std::string_view text) {
  // The class is negated because run asks where to stop, not what to accept.
  return run(text, [](unsigned char c) { return !is_bare_key_char(c); });
}

std::size_t basic_string_run(std::string_view text) {
  return run(text,
             [](unsigned char c) { return is_forbidden_control(c) || c == '"' || c == '\\'; });
}

std::size_t literal_string_run(std::string_view text) {
  // A backslash does not stop this run, since a literal string has no escapes.
  return run(text, [](unsigned char c) { return is_forbidden_control(c) || c == '\''; });
}

// The escape table of the encoder: every control character, DEL, the
// quotation mark and the backslash.
bool is_plain_basic_string(std::string_view text) {
  // Stricter than basic_string_run: a tab ends the run here because the encoder writes it as \t,
  // although the reader takes it raw. An empty text counts as plain, since 0 equals its size.
  return run(text, [](unsigned char c) {
           return c < 0x20 || c == 0x7F || c == '"' || c == '\\';
         }) == text.size();
}

}  // namespace reference

TEST(TomlLexicalTest, ClassesMatchThePlainRulesOverRandomTexts) {
  // Mostly plain bytes, so that runs reach past several eight-byte words and
  // end at every offset within one; now and then any byte at all.
  std::mt19937 random(99);
  // Unlike the generator, these distributions may give other numbers with another standard
  // library, so a text from a failure should be taken from its message and not from the round.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> percent(0, 99);
  static const char plain[] = "abcXYZ019-_/~. ";
  int stopped_inside = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) {
      // sizeof counts the closing NUL of the array, so one is taken off to keep it from being
      // drawn as a plain character.
      text += percent(random) < 90
                  ? plain[static_cast<std::size_t>(byte(random)) % (sizeof plain - 1)]
                  : static_cast<char>(byte(random));
    }
    // Adds the text, with unprintable bytes escaped, to the message of whichever assertion below
    // fails.
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(bare_key_run(text), reference::bare_key_run(text));
    // The empty text has a run that covers it whole and is still no bare key, hence the extra
    // condition.
    ASSERT_EQ(is_bare_key(text), !text.empty() && reference::bare_key_run(text) == text.size());
    ASSERT_EQ(basic_string_run(text), reference::basic_string_run(text));
    ASSERT_EQ(literal_string_run(text), reference::literal_string_run(text));
    bool plain_basic = reference::is_plain_basic_string(text);
    ASSERT_EQ(is_plain_basic_string(text), plain_basic);
    // The encoders take their shortcut exactly for these texts.
    if (plain_basic) {
      // Plain texts must come out unchanged between quotation marks, and the others must not, so a
      // class that is too wide or too narrow shows up here as well.
      ASSERT_EQ(encode_string(text), "\"" + text + "\"");
    } else {
      ASSERT_NE(encode_string(text), "\"" + text + "\"");
    }
    // Holds in both directions: a bare key is returned as it is, and a quoted one always differs
    // from its text.
    ASSERT_EQ(encode_key(text) == text, is_bare_key(text));
    // Starts with a character of its own, so that a function that replaced the string instead of
    // adding to it would be noticed.
    std::string appended = "x";
    append_string(appended, text);
    append_key(appended, text);
    ASSERT_EQ(appended, "x" + encode_string(text) + encode_key(text));
    // Counts runs that go past the first eight bytes and end before the text does, where a scan
    // must find the stopping byte inside a later word.
    if (reference::basic_string_run(text) > 8 && reference::basic_string_run(text) < text.size())
      ++stopped_inside;
  }
  // Shows that the random texts really reached that case often enough; with shorter or plainer
  // texts the comparisons could pass without testing it.
  EXPECT_GT(stopped_inside, 1000);
}

}  // namespace
}  // namespace plim::toml
