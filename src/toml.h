// A strict reader of TOML 1.0 documents, the string encoder that the
// profile writer uses, and the lexical classes that both go by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace plim::toml {

enum class Kind {
  string,
  integer,
  floating,
  boolean,
  offset_date_time,
  local_date_time,
  local_date,
  local_time,
  array,
  table,
};

// The deepest nesting that `parse` accepts: a value may sit inside at most
// this many tables and arrays (counting each part of a dotted key or table
// header as one level). Deeper documents fail instead of exhausting the stack.
constexpr int max_nesting = 128;

struct Date {
  int year = 0;   // 0 to 9999
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to the length of the month
};

struct Time {
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60 (60 for a leap second)
  // The fraction of the second; digits beyond the ninth are dropped.
  int nanosecond = 0;
};

// The four date and time kinds share one record. A local date leaves `time`
// at zero, a local time leaves `date` at zero, and only an offset date-time
// sets `offset_minutes` (minutes east of UTC; "Z" is 0).
struct DateTime {
  Date date;
  Time time;
  int offset_minutes = 0;
};

class Value;
using Array = std::vector<Value>;

// Key to value, in the order the keys were first defined. Lookups go through
// a hash index, so a table of many keys is still read in linear time.
class Table {
 public:
  using Entry = std::pair<std::string, Value>;

  // The value under `key`, or null.
  const Value* find(std::string_view key) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Entry* begin() const;
  const Entry* end() const;

 private:
  friend class Parser;
  // How the table came to be, which decides what the rest of a document may
  // still add to it.
  enum class Origin : std::uint8_t { implicit, header, dotted, inline_table };

  Value* find_mutable(std::string_view key);
  // Appends `key` (which must be absent) with a default value; returns it.
  Value& insert(std::string_view key);
  void rebuild_index();

  std::vector<Entry> entries_;
  // Open addressing: each slot holds an entry's position plus one, or 0.
  // Left empty while the table is small enough to search directly.
  // A bare array and its size rather than a vector: every table, indexed or
  // not, is then 16 bytes smaller.
  std::unique_ptr<std::uint32_t[]> index_;
  std::uint32_t index_slots_ = 0;
  Origin origin_ = Origin::implicit;
};

class Value {
 public:
  Kind kind() const { return kind_; }
  // Kind::string: the decoded text. Empty for other kinds.
  const std::string& as_string() const;
  // Kind::integer: the value. 0 for other kinds.
  std::int64_t as_integer() const {
    const std::int64_t* value = std::get_if<std::int64_t>(&data_);
    return value != nullptr ? *value : 0;
  }
  // Kind::floating: the value (also inf and nan). 0 for other kinds.
  double as_floating() const {
    const double* value = std::get_if<double>(&data_);
    return value != nullptr ? *value : 0.0;
  }
  // Kind::boolean: the value. false for other kinds.
  bool as_boolean() const {
    const bool* value = std::get_if<bool>(&data_);
    return value != nullptr && *value;
  }
  // The four date and time kinds: the fields (see DateTime). Zeros otherwise.
  const DateTime& as_date_time() const;
  // Kind::array: the elements. Empty for other kinds.
  const Array& as_array() const;
  // Kind::table: the table. Empty for other kinds.
  const Table& as_table() const;

 private:
  friend class Parser;
  Kind kind_ = Kind::string;
  // Set on an array made by "[[name]]" headers, the only kind of array that
  // later headers may append to.
  bool table_array_ = false;
  // Containers are shared, so copying a Value is cheap; the parser is the
  // only writer, and only while it builds the document.
  std::variant<std::string, std::int64_t, double, bool, DateTime, std::shared_ptr<Array>,
               std::shared_ptr<Table>>
      data_;
};

// Parses a whole TOML 1.0 document. Fails with "line L, column C: what" (both
// counted from 1, columns in characters) for text that is not UTF-8, not
// TOML 1.0, or nested deeper than `max_nesting`.
Result<Table> parse(std::string_view text);

// A string read by scan_string.
struct StringScan {
  // Past the closing quotes; on failure, where the failure lies.
  const char* next = nullptr;
  // Why the string is not valid TOML, or null.
  const char* error = nullptr;
  // The value: a view of the text where it is one run of it, else of the
  // decoded buffer.
  std::string_view value;
};

// The one reading of TOML strings, for `parse` and for the profile store's
// reader: at the opening quote of a string in [p, end) (basic, literal, or
// either multi-line form), reads it to its closing quotes and decodes its
// escapes, line-ending backslashes and line breaks (CRLF reads as LF). The
// value stays a view of the text unless something had to be decoded; then
// it is in `decoded`, whose old contents are lost. Fails with the position
// and a description ("unterminated string", "invalid escape", ...) for a
// string that is not valid TOML 1.0. Does not check UTF-8.
StringScan scan_string(const char* p, const char* end, std::string& decoded);

// Lexical classes, as the reader and the encoder below apply them. They are
// the one definition of which bytes a key or a string may hold as they are;
// the profile store reads and writes its usual layout with them. None of
// them checks UTF-8.

// Whether `key` can be written bare: it is not empty, and only ASCII letters,
// digits, "-" and "_".
bool is_bare_key(std::string_view key);

// The length of the longest prefix of `text` made of bare-key characters.
std::size_t bare_key_run(std::string_view text);

// The length of the longest prefix of `text` that a one-line basic string
// ("...") holds as it is: it stops at a quotation mark, a backslash, U+007F
// and control characters other than tab.
std::size_t basic_string_run(std::string_view text);

// The same for a one-line literal string ('...'): it stops at a single
// quote, U+007F and control characters other than tab.
std::size_t literal_string_run(std::string_view text);

// The same for the text of a comment after its "#": it stops at control
// characters other than tab (the line end among them) and U+007F.
std::size_t comment_run(std::string_view text);

// Whether encode_string writes `text` as it is between quotation marks: it
// holds no control character (tab and line feed included), U+007F,
// quotation mark or backslash.
bool is_plain_basic_string(std::string_view text);

// A key as TOML writes it: bare when is_bare_key, otherwise a basic string
// with the escapes below. Cannot fail; `key` should be UTF-8, as other bytes
// are copied unchanged and would not read back.
std::string encode_key(std::string_view key);

// A string value as TOML writes it. A text with a backslash becomes a literal
// string ('...'; '''...''' when it holds a single quote; ''' and a line feed
// before it when it holds a line feed), unless it holds three single quotes in
// a row, a control character other than tab and line feed, or U+007F, or ends
// with a single quote. Every other text becomes a basic string: "...", or
// """ and a line feed before a text that holds line feeds, which stay raw.
// Basic strings escape \b \t \n \f \r \" \\ and write other characters below
// U+0020 and U+007F as \uXXXX (upper-case hex). Cannot fail; `text` should be
// UTF-8, as for encode_key.
std::string encode_string(std::string_view text);

// encode_key and encode_string, appending to `out` instead of returning.
void append_key(std::string& out, std::string_view key);
void append_string(std::string& out, std::string_view text);

}  // namespace plim::toml
