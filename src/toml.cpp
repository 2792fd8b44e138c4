#include "toml.h"

namespace plim::toml {

const Value* Table::find(std::string_view key) const {
  for (const Entry& entry : entries_)
    if (entry.first == key)
      return &entry.second;
  return nullptr;
}
std::size_t Table::size() const {
  return entries_.size();
}
const Table::Entry* Table::begin() const {
  return entries_.data();
}
const Table::Entry* Table::end() const {
  return entries_.data() + entries_.size();
}

const Array& Value::as_array() const {
  static const Array empty;
  return array_ ? *array_ : empty;
}
const Table& Value::as_table() const {
  static const Table empty;
  return table_ ? *table_ : empty;
}

Result<Table> parse(std::string_view text) {
  if (text.empty())
    return Table{};
  return make_error("line 1, column 1: not available yet");
}

std::string encode_key(std::string_view key) {
  return std::string(key);
}
std::string encode_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace plim::toml
