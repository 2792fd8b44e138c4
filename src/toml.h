// A strict reader of TOML 1.0 documents, and the string encoder that the
// profile writer uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

class Value;
using Array = std::vector<Value>;

// Key to value, in the order the keys were first defined.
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
  std::vector<Entry> entries_;
};

class Value {
 public:
  Kind kind() const { return kind_; }
  // Kind::string: the decoded text.
  const std::string& as_string() const { return text_; }
  const Array& as_array() const { return *array_; }
  const Table& as_table() const { return *table_; }

 private:
  friend class Parser;
  Kind kind_ = Kind::string;
  std::string text_;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Table> table_;
};

// Parses a whole TOML 1.0 document. Fails with "line L, column C: what".
Result<Table> parse(std::string_view text);

// A key as TOML writes it: bare when it is ASCII letters, digits, "-" and
// "_" only (and not empty), otherwise a basic string.
std::string encode_key(std::string_view key);

// A string value as TOML writes it: a literal string when that keeps a text
// with backslashes readable, otherwise a basic string; multi-line forms for
// texts with line feeds.
std::string encode_string(std::string_view text);

}  // namespace plim::toml
