#include "toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <system_error>

#include "utf8.h"

namespace plim::toml {

namespace {

// Tables up to this size are searched directly; larger ones get an index.
constexpr std::size_t direct_search_limit = 8;

std::size_t hash_key(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

constexpr bool is_bare_key_char_slow(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Control characters that may not appear raw in strings or comments. Tab is
// allowed everywhere; line feeds only where the grammar allows a new line.
constexpr bool is_forbidden_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Byte classes as tables, as the reader and the encoder ask for them once
// per byte. basic and literal: the bytes that end a plain run inside a
// string (its closing quote, a backslash in basic strings, and control
// characters). escaped: the bytes that a basic string written by
// encode_string does not hold as they are (every control character, tab and
// line feed too, U+007F, the quotation mark and the backslash).
struct ByteTables {
  bool bare_key[256] = {};
  bool basic[256] = {};
  bool literal[256] = {};
  bool escaped[256] = {};
  bool comment[256] = {};
  constexpr ByteTables() {
    for (int c = 0; c < 256; ++c) {
      auto byte = static_cast<unsigned char>(c);
      bool control = is_forbidden_control(byte);
      bare_key[c] = is_bare_key_char_slow(byte);
      basic[c] = control || c == '"' || c == '\\';
      literal[c] = control || c == '\'';
      escaped[c] = basic[c] || c == '\t' || c == '\n';
      comment[c] = control;
    }
  }
};

constexpr ByteTables byte_tables;

bool is_bare_key_char(unsigned char c) {
  return byte_tables.bare_key[c];
}

constexpr std::uint64_t every_byte(unsigned char c) {
  return 0x0101010101010101ULL * c;
}

// The high bit set in each zero byte of `word`: exact for the lowest zero
// byte, while a borrow may also mark bytes above it.
constexpr std::uint64_t zero_byte_marks(std::uint64_t word) {
  return (word - every_byte(1)) & ~word & every_byte(0x80);
}

// The end of the run of bytes in [p, end) that `stop` lets pass. On a
// little-endian machine words of eight bytes are tested at once for a
// control character, DEL, `quote` or a backslash; the lowest byte that a test
// marks is exact, and it is the first in memory, so it is the next
// candidate, and the table decides whether it stops the run (a tab, or a
// backslash in a literal string, does not). `stop` must stop at every byte
// that the word test cannot pass over: control characters but tab, U+007F and
// `quote`. Elsewhere (and for the last bytes) the table alone decides, a byte
// at a time: the same run, found the plain way, which the tail of every run
// takes on every machine.
const char* skip_plain(const char* p, const char* end, const bool* stop, char quote) {
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::uint64_t quotes = every_byte(static_cast<unsigned char>(quote));
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    std::uint64_t marks =
        (zero_byte_marks(word ^ quotes) | zero_byte_marks(word ^ every_byte('\\')) |
         zero_byte_marks(word ^ every_byte(0x7F)) |
         ((word - every_byte(0x20)) & ~word & every_byte(0x80)));
    if (marks == 0) {
      p += 8;
      continue;
    }
    p += __builtin_ctzll(marks) / 8;
    if (stop[static_cast<unsigned char>(*p)])
      return p;
    ++p;
  }
#else
  (void)quote;
#endif
  while (p < end && !stop[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

void append_utf8(std::string& out, std::uint32_t code) {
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

// Whether [p, end) starts with a carriage return and line feed, the one place
// where a carriage return may stand.
bool is_crlf(const char* p, const char* end) {
  return end - p >= 2 && p[0] == '\r' && p[1] == '\n';
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year))
    return 29;
  return days[month - 1];
}

// About how many entries the top-level table of `text` gets: the lines that
// open with "[" but not "[[", at most one for every 16 bytes. Reserving them
// spares a document of many tables, like a profile, moving the top-level
// entries each time their array doubles; a guess too high costs only room.
std::size_t estimated_top_level_tables(std::string_view text) {
  std::size_t count = 0;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '[', static_cast<std::size_t>(end - p)));
    if (p == nullptr)
      break;
    bool line_start = p == text.data() || p[-1] == '\n';
    if (line_start && (end - p < 2 || p[1] != '['))
      ++count;
  }
  return std::min(count, text.size() / 16);
}

// Escapes `text` for a basic string; line feeds stay raw in multi-line ones.
void append_escaped(std::string& out, std::string_view text, bool raw_line_feeds) {
  for (char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += raw_line_feeds ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          static const char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
}

}  // namespace

const Value* Table::find(std::string_view key) const {
  if (index_slots_ == 0) {
    for (const Entry& entry : entries_)
      if (entry.first == key)
        return &entry.second;
    return nullptr;
  }
  std::size_t mask = index_slots_ - 1;
  for (std::size_t slot = hash_key(key) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
    const Entry& entry = entries_[index_[slot] - 1];
    if (entry.first == key)
      return &entry.second;
  }
  return nullptr;
}

Value* Table::find_mutable(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->find(key));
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

Value& Table::insert(std::string_view key) {
  // A rule's table holds three keys: room for them in one allocation.
  if (entries_.empty())
    entries_.reserve(3);
  entries_.emplace_back(std::string(key), Value());
  if (entries_.size() > direct_search_limit) {
    // Keep the index at most half full so that probe runs stay short.
    if (index_slots_ < 2 * entries_.size()) {
      rebuild_index();
    } else {
      std::size_t mask = index_slots_ - 1;
      std::size_t slot = hash_key(entries_.back().first) & mask;
      while (index_[slot] != 0)
        slot = (slot + 1) & mask;
      index_[slot] = static_cast<std::uint32_t>(entries_.size());
    }
  }
  return entries_.back().second;
}

void Table::rebuild_index() {
  std::size_t slots = 16;
  while (slots < 2 * entries_.size())
    slots *= 2;
  index_ = std::make_unique<std::uint32_t[]>(slots);
  index_slots_ = static_cast<std::uint32_t>(slots);
  std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = hash_key(entries_[i].first) & mask;
    while (index_[slot] != 0)
      slot = (slot + 1) & mask;
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

const std::string& Value::as_string() const {
  static const std::string empty;
  const std::string* text = std::get_if<std::string>(&data_);
  return text != nullptr ? *text : empty;
}

const DateTime& Value::as_date_time() const {
  static const DateTime empty{};
  const DateTime* date_time = std::get_if<DateTime>(&data_);
  return date_time != nullptr ? *date_time : empty;
}

const Array& Value::as_array() const {
  static const Array empty;
  const std::shared_ptr<Array>* array = std::get_if<std::shared_ptr<Array>>(&data_);
  return array != nullptr ? **array : empty;
}

const Table& Value::as_table() const {
  static const Table empty;
  const std::shared_ptr<Table>* table = std::get_if<std::shared_ptr<Table>>(&data_);
  return table != nullptr ? **table : empty;
}

// A recursive-descent reader over the whole text. Each step returns false
// after recording the first error and its position; nothing is thrown.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Table> run();

 private:
  // Recording failures.
  bool fail(const char* at, std::string message);
  bool fail(std::string message) { return fail(p_, std::move(message)); }
  Error error() const;

  // Blanks, comments and line ends.
  void skip_blanks();
  bool skip_comment();
  bool end_line(const char* what);
  bool skip_blanks_comments_and_lines();

  // Keys.
  bool parse_key();
  bool parse_key_part(std::string_view& out, std::string& storage);
  std::string key_text(std::size_t parts) const;

  // Document structure.
  bool parse_header();
  bool parse_key_value(Table& table, int depth);
  static Value& new_table(Value& slot, Table::Origin origin);
  // The container of a value of Kind::table or Kind::array.
  static Table* table_of(Value& value) {
    return std::get<std::shared_ptr<Table>>(value.data_).get();
  }
  static Array* array_of(Value& value) {
    return std::get<std::shared_ptr<Array>>(value.data_).get();
  }

  // Values.
  bool parse_value(Value& out, int depth);
  bool parse_string(std::string_view& value, std::string& decoded);
  bool parse_array(Value& out, int depth);
  bool parse_inline_table(Value& out, int depth);
  bool parse_number_or_date(Value& out);
  bool parse_number(Value& out);
  bool parse_integer(Value& out, const char* start, const char* stop);
  bool parse_float(Value& out, const char* start, const char* stop);
  bool parse_date_time(Value& out);
  bool parse_time(Time& time);
  bool read_digits(int count, int& value);

  const char* begin_;
  const char* p_;
  const char* end_;

  const char* error_at_ = nullptr;
  std::string error_message_;

  // The parts of the key read last: views of the source, or of
  // key_storage_ for parts with escapes (kept in a deque so that the views
  // stay valid as it grows, and reused to keep their capacity).
  std::vector<std::string_view> key_parts_;
  std::deque<std::string> key_storage_;
  std::size_t key_count_ = 0;
  const char* key_start_ = nullptr;

  Table root_;
  // The table that key/value lines go to, and its nesting depth.
  Table* current_ = nullptr;
  int current_depth_ = 0;
};

bool Parser::fail(const char* at, std::string message) {
  if (error_at_ == nullptr) {
    error_at_ = at;
    error_message_ = std::move(message);
  }
  return false;
}

Error Parser::error() const {
  std::size_t line = 1;
  std::size_t column = 1;
  for (const char* c = begin_; c < error_at_ && c < end_; ++c) {
    if (*c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(*c) & 0xC0) != 0x80) {
      // Count characters, not bytes: continuation bytes add nothing.
      ++column;
    }
  }
  return make_error("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                    error_message_);
}

void Parser::skip_blanks() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t'))
    ++p_;
}

// At "#": skips the comment up to its line end, which it leaves in place.
bool Parser::skip_comment() {
  ++p_;
  p_ += comment_run(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  if (p_ == end_ || *p_ == '\n')
    return true;
  if (*p_ == '\r')
    return is_crlf(p_, end_) || fail("carriage return without line feed");
  return fail("control character in a comment");
}

// Blanks and a comment, then the end of the line or of the text.
bool Parser::end_line(const char* what) {
  skip_blanks();
  if (p_ < end_ && *p_ == '#' && !skip_comment())
    return false;
  if (p_ == end_)
    return true;
  if (*p_ == '\n') {
    ++p_;
    return true;
  }
  if (is_crlf(p_, end_)) {
    p_ += 2;
    return true;
  }
  if (*p_ == '\r')
    return fail("carriage return without line feed");
  return fail(std::string("expected a line break after ") + what);
}

// Inside arrays, where values may spread over lines.
bool Parser::skip_blanks_comments_and_lines() {
  while (p_ < end_) {
    char c = *p_;
    if (c == ' ' || c == '\t' || c == '\n') {
      ++p_;
    } else if (c == '\r') {
      if (!is_crlf(p_, end_))
        return fail("carriage return without line feed");
      p_ += 2;
    } else if (c == '#') {
      if (!skip_comment())
        return false;
    } else {
      break;
    }
  }
  return true;
}

// A possibly dotted key into key_parts_[0, key_count_).
bool Parser::parse_key() {
  key_start_ = p_;
  key_count_ = 0;
  for (;;) {
    if (key_count_ == key_parts_.size()) {
      key_parts_.emplace_back();
      key_storage_.emplace_back();
    }
    if (!parse_key_part(key_parts_[key_count_], key_storage_[key_count_]))
      return false;
    ++key_count_;
    if (key_count_ > static_cast<std::size_t>(max_nesting))
      return fail(key_start_, "key nested deeper than " + std::to_string(max_nesting) + " levels");
    skip_blanks();
    if (p_ == end_ || *p_ != '.')
      return true;
    ++p_;
    skip_blanks();
  }
}

bool Parser::parse_key_part(std::string_view& out, std::string& storage) {
  if (p_ == end_)
    return fail("expected a key");
  if (*p_ == '"') {
    if (end_ - p_ >= 3 && p_[1] == '"' && p_[2] == '"')
      return fail("a key cannot be a multi-line string");
    return parse_string(out, storage);
  }
  if (*p_ == '\'') {
    if (end_ - p_ >= 3 && p_[1] == '\'' && p_[2] == '\'')
      return fail("a key cannot be a multi-line string");
    return parse_string(out, storage);
  }
  std::size_t length = bare_key_run(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
  if (length == 0)
    return fail("expected a key");
  out = std::string_view(p_, length);
  p_ += length;
  return true;
}

// The first `parts` parts of the last key, as a document would write them.
std::string Parser::key_text(std::size_t parts) const {
  std::string text;
  for (std::size_t i = 0; i < parts; ++i) {
    if (i > 0)
      text += '.';
    text += encode_key(key_parts_[i]);
  }
  return text;
}

Value& Parser::new_table(Value& slot, Table::Origin origin) {
  slot.kind_ = Kind::table;
  slot.data_.emplace<std::shared_ptr<Table>>(std::make_shared<Table>())->origin_ = origin;
  return slot;
}

// "[a.b]" or "[[a.b]]": makes the named table the current one.
bool Parser::parse_header() {
  const char* start = p_;
  bool array_of_tables = end_ - p_ >= 2 && p_[1] == '[';
  p_ += array_of_tables ? 2 : 1;
  skip_blanks();
  if (!parse_key())
    return false;
  if (p_ == end_ || *p_ != ']')
    return fail("expected ']' after a table name");
  ++p_;
  if (array_of_tables) {
    if (p_ == end_ || *p_ != ']')
      return fail("expected ']]' after a table name");
    ++p_;
  }

  Table* table = &root_;
  int depth = 0;
  for (std::size_t i = 0; i < key_count_; ++i) {
    std::string_view name = key_parts_[i];
    Value* slot = table->find_mutable(name);
    if (i + 1 < key_count_) {
      // A table on the way: made when missing; an array of tables leads to
      // its last element.
      if (slot == nullptr) {
        slot = &new_table(table->insert(name), Table::Origin::implicit);
      } else if (slot->kind_ == Kind::array && slot->table_array_) {
        slot = &array_of(*slot)->back();
        ++depth;
      } else if (slot->kind_ != Kind::table) {
        return fail(start, "key " + key_text(i + 1) + " is not a table");
      } else if (table_of(*slot)->origin_ == Table::Origin::inline_table) {
        return fail(start, "inline table " + key_text(i + 1) + " cannot be extended");
      }
    } else if (!array_of_tables) {
      if (slot == nullptr) {
        slot = &new_table(table->insert(name), Table::Origin::header);
      } else if (slot->kind_ == Kind::table &&
                 table_of(*slot)->origin_ == Table::Origin::implicit) {
        table_of(*slot)->origin_ = Table::Origin::header;
      } else {
        return fail(start, "key " + key_text(i + 1) + " is already defined");
      }
    } else {
      if (slot == nullptr) {
        slot = &table->insert(name);
        slot->kind_ = Kind::array;
        slot->data_ = std::make_shared<Array>();
        slot->table_array_ = true;
      } else if (slot->kind_ != Kind::array || !slot->table_array_) {
        return fail(start, "key " + key_text(i + 1) + " is not an array of tables");
      }
      Array* elements = array_of(*slot);
      elements->emplace_back();
      slot = &new_table(elements->back(), Table::Origin::header);
      ++depth;
    }
    table = table_of(*slot);
    ++depth;
  }
  if (depth > max_nesting)
    return fail(start, "tables nested deeper than " + std::to_string(max_nesting) + " levels");
  current_ = table;
  current_depth_ = depth;
  return true;
}

// "key = value" into `table`, which sits `depth` levels deep.
bool Parser::parse_key_value(Table& table, int depth) {
  if (!parse_key())
    return false;
  const char* start = key_start_;
  if (p_ == end_ || *p_ != '=')
    return fail("expected '=' after a key");
  ++p_;
  skip_blanks();

  // Dotted keys make or extend tables of their own; they may not reach into
  // tables that a header or an inline table defined.
  Table* target = &table;
  for (std::size_t i = 0; i + 1 < key_count_; ++i) {
    Value* slot = target->find_mutable(key_parts_[i]);
    if (slot == nullptr) {
      slot = &new_table(target->insert(key_parts_[i]), Table::Origin::dotted);
    } else if (slot->kind_ == Kind::table &&
               (table_of(*slot)->origin_ == Table::Origin::dotted ||
                table_of(*slot)->origin_ == Table::Origin::implicit)) {
      // A table that only a header's path made is now defined by these keys.
      table_of(*slot)->origin_ = Table::Origin::dotted;
    } else {
      return fail(start, "key " + key_text(i + 1) + " is already defined");
    }
    target = table_of(*slot);
    if (++depth > max_nesting)
      return fail(start, "tables nested deeper than " + std::to_string(max_nesting) + " levels");
  }
  std::string_view last = key_parts_[key_count_ - 1];
  if (target->find(last) != nullptr)
    return fail(start, "key " + key_text(key_count_) + " is already defined");

  // The key goes in first, as the value may hold inline tables whose keys
  // reuse key_parts_. Only the value's own containers grow while it is read,
  // so the slot stays in place; a failure discards the whole document.
  return parse_value(target->insert(last), depth + 1);
}

bool Parser::parse_value(Value& out, int depth) {
  if (p_ == end_)
    return fail("expected a value");
  switch (*p_) {
    case '"':
    case '\'': {
      out.kind_ = Kind::string;
      // Most strings have no escapes: those are copied once, at their size.
      std::string decoded;
      std::string_view value;
      if (!parse_string(value, decoded))
        return false;
      if (value.data() == decoded.data())
        out.data_.emplace<std::string>(std::move(decoded));
      else
        out.data_.emplace<std::string>(value);
      return true;
    }
    case 't':
      if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        out.kind_ = Kind::boolean;
        out.data_.emplace<bool>(true);
        return true;
      }
      return fail("expected a value");
    case 'f':
      if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        out.kind_ = Kind::boolean;
        out.data_.emplace<bool>(false);
        return true;
      }
      return fail("expected a value");
    case '[':
      return parse_array(out, depth);
    case '{':
      return parse_inline_table(out, depth);
    default:
      if (is_digit(*p_) || *p_ == '+' || *p_ == '-' || *p_ == 'i' || *p_ == 'n')
        return parse_number_or_date(out);
      return fail("expected a value");
  }
}

namespace {

// Reads one string for scan_string. The value stays a view of the text for
// as long as it is one run of it; the first escape, line-ending backslash or
// carriage return copies what was read so far into the decoded buffer,
// which then takes the rest.
class StringScanner {
 public:
  StringScanner(const char* p, const char* end, std::string& decoded)
      : p_(p), end_(end), decoded_(decoded) {}

  StringScan run() {
    bool ok = false;
    char quote = *p_;
    if (end_ - p_ >= 3 && p_[1] == quote && p_[2] == quote) {
      ok = multi_line(quote);
    } else if (quote == '"') {
      ok = basic_line();
    } else {
      ok = literal_line();
    }
    if (!ok)
      return scan_;
    scan_.next = p_;
    scan_.value = copied_ ? std::string_view(decoded_)
                          : std::string_view(begin_, static_cast<std::size_t>(stop_ - begin_));
    return scan_;
  }

 private:
  bool fail(const char* at, const char* message) {
    scan_.next = at;
    scan_.error = message;
    return false;
  }

  // The value starts at `at` (after the opening quotes).
  void start(const char* at) {
    begin_ = at;
    stop_ = at;
  }

  // Adds [from, to) of the text to the value.
  void keep(const char* from, const char* to) {
    if (from == to)
      return;
    if (!copied_ && from == stop_) {
      stop_ = to;
      return;
    }
    decoding().append(from, to);
  }

  // The decoded buffer, holding the value so far.
  std::string& decoding() {
    if (!copied_) {
      decoded_.assign(begin_, stop_);
      copied_ = true;
    }
    return decoded_;
  }

  // At '"': a one-line basic string.
  bool basic_line() {
    const char* open = p_;
    start(++p_);
    for (;;) {
      const char* plain = p_;
      p_ = skip_plain(p_, end_, byte_tables.basic, '"');
      keep(plain, p_);
      if (p_ == end_ || *p_ == '\n' || *p_ == '\r')
        return fail(open, "unterminated string");
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\')
        return fail(p_, "control character in a string");
      if (!escape())
        return false;
    }
  }

  // At "'": a one-line literal string.
  bool literal_line() {
    const char* open = p_;
    start(++p_);
    p_ = skip_plain(p_, end_, byte_tables.literal, '\'');
    keep(begin_, p_);
    if (p_ == end_ || *p_ == '\n' || *p_ == '\r')
      return fail(open, "unterminated string");
    if (*p_ != '\'')
      return fail(p_, "control character in a string");
    ++p_;
    return true;
  }

  // At '"""' or "'''": the multi-line string up to its closing quotes. Only
  // the basic form (quote '"') knows escapes.
  bool multi_line(char quote) {
    const bool basic = quote == '"';
    const bool* stop = basic ? byte_tables.basic : byte_tables.literal;
    const char* open = p_;
    p_ += 3;
    // A line break right after the opening quotes is not part of the text.
    if (p_ < end_ && *p_ == '\n') {
      ++p_;
    } else if (is_crlf(p_, end_)) {
      p_ += 2;
    }
    start(p_);
    for (;;) {
      const char* plain = p_;
      while (p_ < end_ && (*p_ == '\n' || !stop[static_cast<unsigned char>(*p_)]))
        ++p_;
      keep(plain, p_);
      if (p_ == end_)
        return fail(open, "unterminated string");
      char c = *p_;
      if (c == quote) {
        // One or two quotes are text; three to five close the string, the
        // first ones being text.
        const char* first = p_;
        while (p_ < end_ && *p_ == quote && p_ - first < 5)
          ++p_;
        std::ptrdiff_t count = p_ - first;
        if (count >= 3) {
          keep(first, p_ - 3);
          return true;
        }
        keep(first, p_);
      } else if (c == '\r') {
        // Line breaks are kept as line feeds, whatever the file uses.
        if (!is_crlf(p_, end_))
          return fail(p_, "carriage return without line feed");
        decoding() += '\n';
        p_ += 2;
      } else if (c == '\\' && basic) {
        if (!skip_line_ending_backslash() && !escape())
          return false;
      } else {
        return fail(p_, "control character in a string");
      }
    }
  }

  // At a backslash in a multi-line basic string: when only blanks follow it
  // on its line, skips it with the blanks and line breaks that follow.
  // Otherwise leaves it in place and returns false.
  bool skip_line_ending_backslash() {
    const char* after = p_ + 1;
    while (after < end_ && (*after == ' ' || *after == '\t'))
      ++after;
    bool line_end = after < end_ && (*after == '\n' || is_crlf(after, end_));
    if (!line_end)
      return false;
    p_ = after;
    for (;;) {
      if (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n')) {
        ++p_;
      } else if (is_crlf(p_, end_)) {
        p_ += 2;
      } else {
        return true;
      }
    }
  }

  // At a backslash: the escape, decoded.
  bool escape() {
    const char* backslash = p_;
    ++p_;
    if (p_ == end_)
      return fail(backslash, "invalid escape");
    char c = *p_++;
    std::string& out = decoding();
    switch (c) {
      case 'b':
        out += '\b';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'r':
        out += '\r';
        return true;
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'u':
      case 'U': {
        int length = c == 'u' ? 4 : 8;
        if (end_ - p_ < length)
          return fail(backslash, "invalid escape");
        std::uint32_t code = 0;
        for (int i = 0; i < length; ++i) {
          int digit = digit_value(p_[i]);
          if (digit > 15)
            return fail(backslash, "invalid escape");
          code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return fail(backslash, "escape of a code point that is not a Unicode scalar value");
        p_ += length;
        append_utf8(out, code);
        return true;
      }
      default:
        return fail(backslash, "invalid escape");
    }
  }

  const char* p_;
  const char* end_;
  std::string& decoded_;
  // The value while it is a run of the text.
  const char* begin_ = nullptr;
  const char* stop_ = nullptr;
  bool copied_ = false;
  StringScan scan_;
};

}  // namespace

StringScan scan_string(const char* p, const char* end, std::string& decoded) {
  // Most strings are one line without escapes: found by the plain run alone.
  const char quote = *p;
  if (end - p < 3 || p[1] != quote || p[2] != quote) {
    const char* stop =
        skip_plain(p + 1, end, quote == '"' ? byte_tables.basic : byte_tables.literal, quote);
    if (stop != end && *stop == quote)
      return {stop + 1, nullptr, std::string_view(p + 1, static_cast<std::size_t>(stop - p - 1))};
  }
  return StringScanner(p, end, decoded).run();
}

// At a quote: the string, its value in `value`, a view of the text or of
// `decoded`.
bool Parser::parse_string(std::string_view& value, std::string& decoded) {
  StringScan scan = scan_string(p_, end_, decoded);
  if (scan.error != nullptr)
    return fail(scan.next, scan.error);
  p_ = scan.next;
  value = scan.value;
  return true;
}

bool Parser::parse_array(Value& out, int depth) {
  if (depth > max_nesting)
    return fail("arrays and tables nested deeper than " + std::to_string(max_nesting) + " levels");
  ++p_;
  out.kind_ = Kind::array;
  Array& items = *out.data_.emplace<std::shared_ptr<Array>>(std::make_shared<Array>());
  for (;;) {
    if (!skip_blanks_comments_and_lines())
      return false;
    if (p_ < end_ && *p_ == ']')
      break;
    items.emplace_back();
    if (!parse_value(items.back(), depth + 1))
      return false;
    if (!skip_blanks_comments_and_lines())
      return false;
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ < end_ && *p_ == ']')
      break;
    return fail("expected ',' or ']' in an array");
  }
  ++p_;
  return true;
}

bool Parser::parse_inline_table(Value& out, int depth) {
  if (depth > max_nesting)
    return fail("arrays and tables nested deeper than " + std::to_string(max_nesting) + " levels");
  ++p_;
  new_table(out, Table::Origin::inline_table);
  skip_blanks();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  for (;;) {
    if (!parse_key_value(*table_of(out), depth))
      return false;
    skip_blanks();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      skip_blanks();
      if (p_ < end_ && *p_ == '}')
        return fail("trailing comma in an inline table");
      continue;
    }
    if (p_ < end_ && *p_ == '}')
      break;
    return fail("expected ',' or '}' in an inline table");
  }
  ++p_;
  return true;
}

bool Parser::parse_number_or_date(Value& out) {
  auto digits_at = [&](std::ptrdiff_t from, std::ptrdiff_t count) {
    if (end_ - p_ < from + count)
      return false;
    for (std::ptrdiff_t i = from; i < from + count; ++i)
      if (!is_digit(p_[i]))
        return false;
    return true;
  };
  if (digits_at(0, 4) && end_ - p_ > 4 && p_[4] == '-')
    return parse_date_time(out);
  if (digits_at(0, 2) && end_ - p_ > 2 && p_[2] == ':') {
    out.kind_ = Kind::local_time;
    return parse_time(out.data_.emplace<DateTime>().time);
  }
  return parse_number(out);
}

namespace {

// Consumes DIGIT *( ["_"] DIGIT ) in `base` from [s, stop). False when there
// is no digit or an underscore does not stand between two digits.
bool consume_digits(const char*& s, const char* stop, int base) {
  if (s == stop || digit_value(*s) >= base)
    return false;
  ++s;
  while (s < stop) {
    if (*s == '_') {
      if (s + 1 == stop || digit_value(s[1]) >= base)
        return false;
      s += 2;
    } else if (digit_value(*s) < base) {
      ++s;
    } else {
      break;
    }
  }
  return true;
}

bool is_number_char(char c) {
  return is_bare_key_char(static_cast<unsigned char>(c)) || c == '.' || c == '+';
}

}  // namespace

bool Parser::parse_number(Value& out) {
  const char* start = p_;
  while (p_ < end_ && is_number_char(*p_))
    ++p_;
  const char* stop = p_;
  std::string_view token(start, static_cast<std::size_t>(stop - start));
  const char* digits = start;
  if (*digits == '+' || *digits == '-')
    ++digits;
  std::string_view unsigned_part(digits, static_cast<std::size_t>(stop - digits));
  if (unsigned_part == "inf" || unsigned_part == "nan") {
    out.kind_ = Kind::floating;
    double value = unsigned_part == "inf" ? std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::quiet_NaN();
    out.data_.emplace<double>(*start == '-' ? -value : value);
    return true;
  }
  if (token.find_first_of(".eE") != std::string_view::npos && token.find("0x") != 0)
    return parse_float(out, start, stop);
  return parse_integer(out, start, stop);
}

bool Parser::parse_integer(Value& out, const char* start, const char* stop) {
  const char* s = start;
  bool negative = false;
  int base = 10;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  } else if (stop - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s += 2;
  }
  const char* first = s;
  if (!consume_digits(s, stop, base) || s != stop)
    return fail(start, "invalid number");
  if (base == 10 && *first == '0' && stop - first > 1)
    return fail(start, "leading zeros are not allowed in a number");
  // The magnitude may reach 2^63 only for a negative number.
  std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1U : 0U);
  std::uint64_t magnitude = 0;
  for (const char* c = first; c < stop; ++c) {
    if (*c == '_')
      continue;
    auto digit = static_cast<std::uint64_t>(digit_value(*c));
    if (magnitude > (limit - digit) / static_cast<std::uint64_t>(base))
      return fail(start, "integer out of range");
    magnitude = magnitude * static_cast<std::uint64_t>(base) + digit;
  }
  out.kind_ = Kind::integer;
  // Two's complement wrap gives the most negative value for 2^63.
  out.data_.emplace<std::int64_t>(negative ? static_cast<std::int64_t>(0 - magnitude)
                                           : static_cast<std::int64_t>(magnitude));
  return true;
}

bool Parser::parse_float(Value& out, const char* start, const char* stop) {
  const char* s = start;
  if (*s == '+' || *s == '-')
    ++s;
  const char* first = s;
  if (!consume_digits(s, stop, 10))
    return fail(start, "invalid number");
  if (*first == '0' && s - first > 1)
    return fail(start, "leading zeros are not allowed in a number");
  if (s < stop && *s == '.') {
    ++s;
    if (!consume_digits(s, stop, 10))
      return fail(start, "invalid number");
  }
  if (s < stop && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < stop && (*s == '+' || *s == '-'))
      ++s;
    if (!consume_digits(s, stop, 10))
      return fail(start, "invalid number");
  }
  if (s != stop)
    return fail(start, "invalid number");

  // strtod is given the number without underscores and without a leading
  // "+". The grammar was checked above, so it reads all of it; its result is
  // correctly rounded, as std::from_chars's would be, and it keeps the
  // C++ runtime's locale-based fallback (and with it the maths library) out
  // of the binary. The process never sets a locale, so "." is the point.
  char buffer[128];
  std::string long_buffer;
  char* text = buffer;
  std::size_t length = 0;
  if (static_cast<std::size_t>(stop - start) >= sizeof buffer) {
    long_buffer.resize(static_cast<std::size_t>(stop - start) + 1);
    text = long_buffer.data();
  }
  for (const char* c = *start == '+' ? start + 1 : start; c < stop; ++c)
    if (*c != '_')
      text[length++] = *c;
  text[length] = '\0';
  char* end = nullptr;
  // Underflow reads as the nearest representable value; overflow is an
  // error like an integer out of range.
  double value = std::strtod(text, &end);
  if (std::isinf(value))
    return fail(start, "float out of range");
  if (end != text + length)
    return fail(start, "invalid number");
  out.kind_ = Kind::floating;
  out.data_.emplace<double>(value);
  return true;
}

bool Parser::read_digits(int count, int& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (p_ == end_ || !is_digit(*p_))
      return fail("invalid date or time");
    value = value * 10 + (*p_ - '0');
    ++p_;
  }
  return true;
}

bool Parser::parse_date_time(Value& out) {
  const char* start = p_;
  DateTime& date_time = out.data_.emplace<DateTime>();
  Date& date = date_time.date;
  if (!read_digits(4, date.year))
    return false;
  if (p_ == end_ || *p_ != '-')
    return fail("invalid date");
  ++p_;
  if (!read_digits(2, date.month))
    return false;
  if (p_ == end_ || *p_ != '-')
    return fail("invalid date");
  ++p_;
  if (!read_digits(2, date.day))
    return false;
  if (date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > days_in_month(date.year, date.month))
    return fail(start, "invalid date");
  out.kind_ = Kind::local_date;
  // A blank separates the date from a time only when a time follows.
  bool time_follows =
      p_ < end_ && (*p_ == 'T' || *p_ == 't' || (*p_ == ' ' && end_ - p_ > 1 && is_digit(p_[1])));
  if (!time_follows)
    return true;
  ++p_;
  if (!parse_time(date_time.time))
    return false;
  out.kind_ = Kind::local_date_time;
  if (p_ == end_)
    return true;
  if (*p_ == 'Z' || *p_ == 'z') {
    ++p_;
    out.kind_ = Kind::offset_date_time;
    return true;
  }
  if (*p_ == '+' || *p_ == '-') {
    int sign = *p_ == '-' ? -1 : 1;
    const char* offset_start = p_;
    ++p_;
    int hours = 0;
    int minutes = 0;
    if (!read_digits(2, hours))
      return false;
    if (p_ == end_ || *p_ != ':')
      return fail("invalid time offset");
    ++p_;
    if (!read_digits(2, minutes))
      return false;
    if (hours > 23 || minutes > 59)
      return fail(offset_start, "invalid time offset");
    date_time.offset_minutes = sign * (hours * 60 + minutes);
    out.kind_ = Kind::offset_date_time;
  }
  return true;
}

bool Parser::parse_time(Time& time) {
  const char* start = p_;
  if (!read_digits(2, time.hour))
    return false;
  if (p_ == end_ || *p_ != ':')
    return fail("invalid time");
  ++p_;
  if (!read_digits(2, time.minute))
    return false;
  if (p_ == end_ || *p_ != ':')
    return fail("invalid time");
  ++p_;
  if (!read_digits(2, time.second))
    return false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_))
      return fail("invalid time");
    int digits = 0;
    for (; p_ < end_ && is_digit(*p_); ++p_, ++digits)
      if (digits < 9)
        time.nanosecond = time.nanosecond * 10 + (*p_ - '0');
    for (; digits < 9; ++digits)
      time.nanosecond *= 10;
  }
  if (time.hour > 23 || time.minute > 59 || time.second > 60)
    return fail(start, "invalid time");
  return true;
}

Result<Table> Parser::run() {
  std::size_t invalid =
      find_invalid_utf8(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)));
  if (invalid != std::string_view::npos) {
    fail(begin_ + invalid, "invalid UTF-8");
    return error();
  }
  // A byte order mark may open the text.
  if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
    p_ += 3;
  root_.origin_ = Table::Origin::header;
  root_.entries_.reserve(estimated_top_level_tables(
      std::string_view(begin_, static_cast<std::size_t>(end_ - begin_))));
  current_ = &root_;
  while (p_ < end_) {
    skip_blanks();
    if (p_ == end_)
      break;
    bool ok = true;
    if (*p_ == '[') {
      ok = parse_header() && end_line("a table header");
    } else if (*p_ == '#' || *p_ == '\n' || *p_ == '\r') {
      ok = end_line("a comment");
    } else {
      ok = parse_key_value(*current_, current_depth_) && end_line("a value");
    }
    if (!ok)
      return error();
  }
  return std::move(root_);
}

Result<Table> parse(std::string_view text) {
  return Parser(text).run();
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && bare_key_run(key) == key.size();
}

std::size_t bare_key_run(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_bare_key_char(static_cast<unsigned char>(text[length])))
    ++length;
  return length;
}

std::size_t basic_string_run(std::string_view text) {
  const char* end = text.data() + text.size();
  return static_cast<std::size_t>(skip_plain(text.data(), end, byte_tables.basic, '"') -
                                  text.data());
}

std::size_t literal_string_run(std::string_view text) {
  const char* end = text.data() + text.size();
  return static_cast<std::size_t>(skip_plain(text.data(), end, byte_tables.literal, '\'') -
                                  text.data());
}

std::size_t comment_run(std::string_view text) {
  const char* end = text.data() + text.size();
  return static_cast<std::size_t>(skip_plain(text.data(), end, byte_tables.comment, '\n') -
                                  text.data());
}

bool is_plain_basic_string(std::string_view text) {
  const char* end = text.data() + text.size();
  return skip_plain(text.data(), end, byte_tables.escaped, '"') == end;
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
    return;
  }
  out += '"';
  append_escaped(out, key, false);
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  if (is_plain_basic_string(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  bool has_line_feed = text.find('\n') != std::string_view::npos;
  bool literal = text.find('\\') != std::string_view::npos &&
                 text.find("'''") == std::string_view::npos && text.back() != '\'';
  for (char c : text)
    if (literal && c != '\t' && c != '\n' && is_forbidden_control(static_cast<unsigned char>(c)))
      literal = false;
  if (literal) {
    bool has_quote = text.find('\'') != std::string_view::npos;
    const char* quotes = has_line_feed || has_quote ? "'''" : "'";
    out += quotes;
    if (has_line_feed)
      out += '\n';
    out += text;
    out += quotes;
    return;
  }
  out += has_line_feed ? "\"\"\"\n" : "\"";
  append_escaped(out, text, has_line_feed);
  out += has_line_feed ? "\"\"\"" : "\"";
}

std::string encode_key(std::string_view key) {
  std::string out;
  append_key(out, key);
  return out;
}

std::string encode_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace plim::toml
