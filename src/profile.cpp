#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "atomic_file.h"
#include "fs.h"
#include "toml.h"
#include "utf8.h"

namespace plim {

std::string profile_path(std::string_view name) {
  std::string path =
      !name.empty() && name[0] == '/' ? std::string(name) : ".plim/" + std::string(name);

  // Find the last component, skipping empty and "." components.
  std::string::size_type begin = 0;
  std::string::size_type end = 0;
  bool found = false;
  for (std::string::size_type i = 0; i <= path.size();) {
    std::string::size_type slash = path.find('/', i);
    if (slash == std::string::npos)
      slash = path.size();
    std::string_view component(path.data() + i, slash - i);
    if (!component.empty() && component != ".") {
      begin = i;
      end = slash;
      found = true;
    }
    i = slash + 1;
  }
  if (!found)
    return path;
  std::string_view last(path.data() + begin, end - begin);
  if (last == "..")
    return path;

  std::string_view::size_type dot = last.rfind('.');
  std::string::size_type stem_end = dot == std::string_view::npos || dot == 0 ? end : begin + dot;
  path.resize(stem_end);
  path += ".toml";
  return path;
}

namespace {

Result<RuleMode> decode_mode(const toml::Value& value) {
  if (value.kind() == toml::Kind::string)
    return parse_rule_mode(value.as_string());
  if (value.kind() == toml::Kind::table) {
    // The one-key table form: mode = { link = {} } or [name.mode.copy].
    const toml::Table& table = value.as_table();
    if (table.size() == 1) {
      const auto& entry = *table.begin();
      const toml::Value& inner = entry.second;
      bool empty = (inner.kind() == toml::Kind::table && inner.as_table().empty()) ||
                   (inner.kind() == toml::Kind::array && inner.as_array().empty());
      if (empty) {
        Result<RuleMode> mode = parse_rule_mode(entry.first);
        if (mode.ok())
          return mode;
      }
    }
  }
  return make_error("mode must be \"copy\" or \"link\"");
}

Result<std::string> decode_path(const toml::Value* value, const char* key) {
  if (value == nullptr)
    return make_error(std::string("missing \"") + key + "\"");
  if (value->kind() != toml::Kind::string)
    return make_error(std::string("\"") + key + "\" must be a string");
  return value->as_string();
}

Result<Rule> decode_rule(const toml::Value* src, const toml::Value* dst, const toml::Value* mode) {
  Result<std::string> source = decode_path(src, "src");
  if (!source.ok())
    return source.error();
  Result<std::string> target = decode_path(dst, "dst");
  if (!target.ok())
    return target.error();
  if (mode == nullptr)
    return make_error("missing \"mode\"");
  Result<RuleMode> decoded = decode_mode(*mode);
  if (!decoded.ok())
    return decoded.error();
  return Rule{std::move(source).value(), std::move(target).value(), *decoded};
}

Result<Rule> decode_rule(const toml::Value& value) {
  if (value.kind() == toml::Kind::table) {
    const toml::Table& table = value.as_table();
    return decode_rule(table.find("src"), table.find("dst"), table.find("mode"));
  }
  if (value.kind() == toml::Kind::array) {
    const toml::Array& array = value.as_array();
    if (array.size() < 3)
      return make_error("a rule array needs src, dst and mode");
    const toml::Value* first = array.data();
    return decode_rule(first, first + 1, first + 2);
  }
  return make_error("a rule must be a table or an array");
}

// Reads a profile's rules straight from its text, in one pass, in the forms
// that people write by hand as well as in the layout that encode_rules
// writes: comments, blank lines and blanks anywhere TOML allows them, CRLF
// line ends, a byte order mark, rules as sections ("[name]"), as inline
// tables, as arrays or as dotted keys ("name.src = ..."), their keys in any
// order, quoted keys, strings in any of the four forms, mode as a string or
// a one-key inline table, and ignored keys whose value is a string or a
// boolean. A name or string is a view of the text unless it needed decoding
// (toml::scan_string, the TOML reader's own string reading); then it is
// decoded into a room that the reader reuses. Reading a file this way takes
// a fraction of the time and memory of building the whole TOML document
// first.
//
// Gives false for any other text, which the full reader then decodes or
// rejects with its error: invalid TOML, a shape the reading rules refuse,
// and the rarer valid forms (dotted headers, arrays of tables, numbers and
// dates, nested tables, the same rule spread over lines apart). So this
// reader only has to be right for what it accepts. The rules come in the
// order of the text; a name defined twice is caught by the caller, which
// sorts them.
template <typename OnRule>
class RuleReader {
 public:
  RuleReader(std::string_view text, OnRule on_rule)
      : at_(text.data()), end_(text.data() + text.size()), on_rule_(std::move(on_rule)) {}

  // Calls `on_rule` for each rule, in the order of the text, and gives
  // whether the whole text was read; `on_rule` may have been called for
  // some rules of a text that then is not.
  bool read() {
    // Once for the whole text rather than for each name and path: the rest
    // of what this reader takes is ASCII.
    if (!is_valid_utf8(rest()))
      return false;
    if (rest().substr(0, 3) == "\xEF\xBB\xBF")
      at_ += 3;
    bool in_section = false;
    for (;;) {
      skip_blanks();
      if (at_ == end_)
        break;
      if (*at_ == '#' || *at_ == '\n' || *at_ == '\r') {
        if (!end_line())
          return false;
      } else if (*at_ == '[') {
        if (!finish() || !section())
          return false;
        in_section = true;
      } else if (!(in_section ? section_key_value() : root_key_value())) {
        return false;
      }
    }
    return finish();
  }

 private:
  // A rule while its keys are read.
  struct Pending {
    std::string_view name;
    std::optional<std::string_view> src;
    std::optional<std::string_view> dst;
    std::optional<RuleMode> mode;
    // Whether it was opened by dotted keys on the root table, which may
    // add to it on the lines that follow.
    bool dotted = false;
    bool open = false;
  };

  std::string_view rest() const { return {at_, static_cast<std::size_t>(end_ - at_)}; }

  // `expected` is a string literal: its length is known here, so the
  // comparison compiles to a few loads rather than a call.
  template <std::size_t N>
  bool take_text(const char (&expected)[N]) {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, expected, length) != 0)
      return false;
    at_ += length;
    return true;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c)
      return false;
    ++at_;
    return true;
  }

  // Through a local pointer: a byte read may alias at_ itself, so a loop
  // on the member would store and load it at every step.
  void skip_blanks() {
    const char* at = at_;
    while (at != end_ && (*at == ' ' || *at == '\t'))
      ++at;
    at_ = at;
  }

  // Blanks, a comment, and the end of the line or of the text.
  bool end_line() {
    if (at_ != end_ && *at_ == '\n') {
      ++at_;
      return true;
    }
    skip_blanks();
    if (at_ != end_ && *at_ == '#') {
      ++at_;
      at_ += toml::comment_run(rest());
    }
    if (at_ == end_)
      return true;
    if (*at_ == '\r')
      ++at_;
    return take('\n');
  }

  // Blanks, comments and line ends, as arrays hold them between values.
  bool skip_lines() {
    for (;;) {
      skip_blanks();
      if (at_ == end_ || (*at_ != '#' && *at_ != '\n' && *at_ != '\r'))
        return true;
      if (!end_line())
        return false;
    }
  }

  // A bare or quoted one-line key; `decoded` holds it where it needed
  // decoding.
  std::optional<std::string_view> key(std::string& decoded) {
    if (at_ == end_)
      return std::nullopt;
    if (*at_ == '"' || *at_ == '\'') {
      if (end_ - at_ >= 3 && at_[1] == *at_ && at_[2] == *at_)
        return std::nullopt;
      return string(decoded);
    }
    std::size_t length = toml::bare_key_run(rest());
    if (length == 0)
      return std::nullopt;
    std::string_view text(at_, length);
    at_ += length;
    return text;
  }

  // A string in any form, read as the TOML reader reads it.
  std::optional<std::string_view> string(std::string& decoded) {
    if (at_ == end_ || (*at_ != '"' && *at_ != '\''))
      return std::nullopt;
    // Most strings are one line without escapes: the plain run up to the
    // closing quote, found here without the call.
    const char quote = *at_;
    if (end_ - at_ < 3 || at_[1] != quote || at_[2] != quote) {
      std::string_view inside(at_ + 1, static_cast<std::size_t>(end_ - at_ - 1));
      std::size_t length =
          quote == '"' ? toml::basic_string_run(inside) : toml::literal_string_run(inside);
      if (length != inside.size() && inside[length] == quote) {
        at_ += length + 2;
        return inside.substr(0, length);
      }
    }
    toml::StringScan scan = toml::scan_string(at_, end_, decoded);
    if (scan.error != nullptr)
      return std::nullopt;
    at_ = scan.next;
    return scan.value;
  }

  // "copy" or "link" as a string, or as an inline table of that one key
  // holding an empty table or array.
  std::optional<RuleMode> mode() {
    if (at_ != end_ && *at_ == '{') {
      ++at_;
      skip_blanks();
      std::optional<std::string_view> name = key(scratch_);
      if (!name)
        return std::nullopt;
      skip_blanks();
      if (!take('='))
        return std::nullopt;
      skip_blanks();
      char opener = at_ != end_ ? *at_ : '\0';
      if (opener != '{' && opener != '[')
        return std::nullopt;
      ++at_;
      skip_blanks();
      if (!take(opener == '{' ? '}' : ']'))
        return std::nullopt;
      skip_blanks();
      if (!take('}'))
        return std::nullopt;
      return mode_of(*name);
    }
    // The written form, at once: a string without escapes, whole.
    if (end_ - at_ >= 6 && (*at_ == '"' || *at_ == '\'') && at_[5] == *at_) {
      std::optional<RuleMode> written = mode_of(std::string_view(at_ + 1, 4));
      if (written && (end_ - at_ == 6 || at_[6] != *at_)) {
        at_ += 6;
        return written;
      }
    }
    std::optional<std::string_view> text = string(scratch_);
    if (!text)
      return std::nullopt;
    return mode_of(*text);
  }

  static std::optional<RuleMode> mode_of(std::string_view text) {
    if (text == "link")
      return RuleMode::link;
    if (text == "copy")
      return RuleMode::copy;
    return std::nullopt;
  }

  // The value of an ignored key: a string or a boolean.
  bool ignored_value() {
    if (string(scratch_))
      return true;
    std::size_t length = 0;
    if (rest().substr(0, 4) == "true")
      length = 4;
    else if (rest().substr(0, 5) == "false")
      length = 5;
    at_ += length;
    return length != 0;
  }

  // "key = value" of the rule's table, `key` read; at the value. A key
  // defined twice is left to the full reader.
  bool rule_value(std::string_view key) {
    // Compared a byte at a time: three short keys, on every line.
    bool src = key.size() == 3 && key[0] == 's' && key[1] == 'r' && key[2] == 'c';
    bool dst = key.size() == 3 && key[0] == 'd' && key[1] == 's' && key[2] == 't';
    if (src || dst) {
      std::optional<std::string_view>& slot = src ? rule_.src : rule_.dst;
      if (slot)
        return false;
      slot = string(src ? src_ : dst_);
      return slot.has_value();
    }
    if (key.size() == 4 && key[0] == 'm' && key[1] == 'o' && key[2] == 'd' && key[3] == 'e') {
      if (rule_.mode)
        return false;
      rule_.mode = mode();
      return rule_.mode.has_value();
    }
    for (const std::string& other : ignored_)
      if (other == key)
        return false;
    ignored_.emplace_back(key);
    return ignored_value();
  }

  // A key of the rule's table and its value, up to the value's end.
  bool rule_key_value() {
    // The written spelling of the three keys, at once.
    for (std::string_view written :
         {std::string_view("src = "), std::string_view("dst = "), std::string_view("mode = ")}) {
      if (rest().substr(0, written.size()) == written) {
        at_ += written.size();
        skip_blanks();
        return rule_value(written.substr(0, written.size() - 3));
      }
    }
    std::optional<std::string_view> name = key(key_);
    if (!name)
      return false;
    skip_blanks();
    if (!take('='))
      return false;
    skip_blanks();
    return rule_value(*name);
  }

  // Starts the rule `name`, whose text may lie in the name's room.
  void open(std::string_view name, bool dotted) {
    rule_ = Pending{};
    ignored_.clear();
    if (name.data() == key_.data()) {
      name_.assign(name);
      name = name_;
    }
    rule_.name = name;
    rule_.dotted = dotted;
    rule_.open = true;
  }

  // Hands the open rule on, which must be whole.
  bool finish() {
    if (!rule_.open)
      return true;
    rule_.open = false;
    if (!rule_.src || !rule_.dst || !rule_.mode)
      return false;
    on_rule_(rule_.name, *rule_.src, *rule_.dst, *rule_.mode);
    return true;
  }

  // The shortcut for the keys of a section as encode_rules writes them: at
  // the line after the header, the "src = ", "dst = " and "mode = " lines,
  // each value a string with a line feed right after it. Nearly every
  // profile is all such sections, and this reads their keys with no look at
  // blanks, comments or key order. For anything else it leaves the text
  // where it was, for the key lines to be read one by one.
  void written_keys() {
    const char* start = at_;
    std::optional<std::string_view> src;
    std::optional<std::string_view> dst;
    std::optional<RuleMode> rule_mode;
    bool written = take_text("src = ") && (src = string(src_)) && take('\n') &&
                   take_text("dst = ") && (dst = string(dst_)) && take('\n') &&
                   take_text("mode = ") && (rule_mode = mode()) && take('\n');
    if (!written) {
      at_ = start;
      return;
    }
    rule_.src = src;
    rule_.dst = dst;
    rule_.mode = rule_mode;
  }

  // "[name]": a rule's section.
  bool section() {
    ++at_;
    skip_blanks();
    std::optional<std::string_view> name = key(key_);
    if (!name)
      return false;
    skip_blanks();
    if (!take(']'))
      return false;
    open(*name, false);
    if (!end_line())
      return false;
    written_keys();
    return true;
  }

  bool section_key_value() { return rule_key_value() && end_line(); }

  // A key/value line of the root table: "name = { ... }", "name = [...]"
  // or "name.key = value".
  bool root_key_value() {
    std::optional<std::string_view> name = key(key_);
    if (!name)
      return false;
    skip_blanks();
    if (take('.')) {
      // The dotted form: the lines of one rule follow each other.
      if (!(rule_.open && rule_.dotted && rule_.name == *name)) {
        if (!finish())
          return false;
        open(*name, true);
      }
      skip_blanks();
      return rule_key_value() && end_line();
    }
    if (!finish() || !take('='))
      return false;
    open(*name, false);
    skip_blanks();
    bool taken =
        at_ != end_ && *at_ == '{' ? inline_table() : at_ != end_ && *at_ == '[' && array();
    return taken && finish() && end_line();
  }

  // "{ key = value, ... }" on one line.
  bool inline_table() {
    ++at_;
    skip_blanks();
    if (take('}'))
      return true;
    for (;;) {
      if (!rule_key_value())
        return false;
      skip_blanks();
      if (take('}'))
        return true;
      if (!take(','))
        return false;
      skip_blanks();
    }
  }

  // "[src, dst, mode, ...]" over any lines: strings, the ones after the
  // mode ignored.
  bool array() {
    ++at_;
    for (int index = 0;; ++index) {
      if (!skip_lines())
        return false;
      if (take(']'))
        return index >= 3;
      if (index == 0) {
        rule_.src = string(src_);
      } else if (index == 1) {
        rule_.dst = string(dst_);
      } else if (index == 2) {
        rule_.mode = mode();
      } else if (!string(scratch_)) {
        return false;
      }
      if ((index == 0 && !rule_.src) || (index == 1 && !rule_.dst) || (index == 2 && !rule_.mode))
        return false;
      if (!skip_lines())
        return false;
      if (take(']'))
        return index + 1 >= 3;
      if (!take(','))
        return false;
    }
  }

  const char* at_;
  const char* end_;
  OnRule on_rule_;
  Pending rule_;
  // The ignored keys of the open rule, each allowed once.
  std::vector<std::string> ignored_;
  // Rooms for decoded texts, reused from rule to rule.
  std::string key_;
  std::string name_;
  std::string src_;
  std::string dst_;
  std::string scratch_;
};

// Decodes any valid TOML document of rules, through the full reader.
Result<RuleMap> decode_document(std::string_view text) {
  RuleMap rules;
  Result<toml::Table> document = toml::parse(text);
  if (!document.ok())
    return document.error();
  for (const auto& entry : *document) {
    Result<Rule> rule = decode_rule(entry.second);
    if (!rule.ok())
      return wrap_error("rule [" + entry.first + "]", rule.error());
    rules.emplace(entry.first, std::move(rule).value());
  }
  return rules;
}

}  // namespace

// Rules from the direct reader or the full reader, as one
// ProfileView's entries: positions in its text where the reader gave a view
// of it, copies in its decoded buffer otherwise.
class ViewBuilder {
 public:
  explicit ViewBuilder(ProfileView& view) : view_(view) {}

  // Makes `text` the view's text, with no rules yet; gives a view of it,
  // which the rules added are to be pieces of.
  std::string_view start(std::string text) {
    view_.text_ = std::move(text);
    restart();
    return view_.text_;
  }

  // Forgets the rules added so far.
  void restart() {
    view_.rules_.clear();
    view_.decoded_.clear();
  }

  void reserve(std::size_t rules) { view_.rules_.reserve(rules); }

  void add(std::string_view name, std::string_view src, std::string_view dst, RuleMode mode) {
    view_.rules_.push_back({span(name), span(src), span(dst), mode});
  }

  // Puts the rules added in name order: false when a name comes twice.
  bool order() {
    std::vector<ProfileView::Entry>& rules = view_.rules_;
    // Not in strictly ascending order: sorted, then any two names alike
    // stand side by side.
    auto not_before = [this](const ProfileView::Entry& a, const ProfileView::Entry& b) {
      return view_.at(a.name) >= view_.at(b.name);
    };
    if (std::adjacent_find(rules.begin(), rules.end(), not_before) == rules.end())
      return true;
    std::sort(rules.begin(), rules.end(),
              [this](const ProfileView::Entry& a, const ProfileView::Entry& b) {
                return view_.at(a.name) < view_.at(b.name);
              });
    return std::adjacent_find(rules.begin(), rules.end(),
                              [this](const ProfileView::Entry& a, const ProfileView::Entry& b) {
                                return view_.at(a.name) == view_.at(b.name);
                              }) == rules.end();
  }

 private:
  ProfileView::Span span(std::string_view piece) {
    const std::string& text = view_.text_;
    std::size_t begin = 0;
    // std::less gives a total order, also for a piece of another buffer.
    if (!std::less<const char*>()(piece.data(), text.data()) &&
        !std::less<const char*>()(text.data() + text.size(), piece.data() + piece.size())) {
      begin = static_cast<std::size_t>(piece.data() - text.data());
    } else {
      begin = text.size() + view_.decoded_.size();
      view_.decoded_.append(piece);
    }
    return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(piece.size())};
  }

  ProfileView& view_;
};

namespace {

// The fewest bytes a rule takes in the written layout ("[a]", three lines
// of empty strings and the mode): about the most rules a text holds.
constexpr std::size_t kSmallestWrittenRule = 36;

// The direct reader's rules of `text`, added to `build` in name order, or
// false where it leaves the text to the full reader.
bool read_directly(std::string_view text, ViewBuilder& build) {
  build.reserve(text.size() / kSmallestWrittenRule + 1);
  RuleReader direct(text,
                    [&build](std::string_view name, std::string_view src, std::string_view dst,
                             RuleMode mode) { build.add(name, src, dst, mode); });
  return direct.read() && build.order();
}

// The one choice between the two readers: the direct reader where it takes
// the text, the full reader otherwise, each adding the rules in name order
// to `build`. Fails with the full reader's error.
Status read_rules(std::string_view text, ViewBuilder& build) {
  if (read_directly(text, build))
    return {};
  build.restart();
  Result<RuleMap> decoded = decode_document(text);
  if (!decoded.ok())
    return decoded.error();
  for (const auto& [name, rule] : *decoded)
    build.add(name, rule.src, rule.dst, rule.mode);
  return {};
}

// The rules of `view` as a rule map, to be changed and saved.
RuleMap rule_map(const ProfileView& view) {
  RuleMap rules;
  for (std::size_t i = 0; i < view.size(); ++i) {
    RuleView rule = view[i];
    rules.emplace_hint(rules.end(), std::string(rule.name),
                       Rule{std::string(rule.src), std::string(rule.dst), rule.mode});
  }
  return rules;
}

}  // namespace

std::string_view ProfileView::at(Span span) const {
  if (span.begin < text_.size())
    return {text_.data() + span.begin, span.size};
  return {decoded_.data() + (span.begin - text_.size()), span.size};
}

RuleView ProfileView::operator[](std::size_t index) const {
  const Entry& entry = rules_[index];
  return {at(entry.name), at(entry.src), at(entry.dst), entry.mode};
}

std::optional<RuleView> ProfileView::find(std::string_view name) const {
  auto found = std::lower_bound(
      rules_.begin(), rules_.end(), name,
      [this](const Entry& entry, std::string_view key) { return at(entry.name) < key; });
  if (found == rules_.end() || at(found->name) != name)
    return std::nullopt;
  return (*this)[static_cast<std::size_t>(found - rules_.begin())];
}

Status ProfileView::decode(std::string text) {
  ViewBuilder build(*this);
  Status status = read_rules(build.start(std::move(text)), build);
  if (!status.ok())
    build.restart();
  return status;
}

Result<RuleMap> decode_rules(std::string_view text) {
  ProfileView view;
  if (Status status = view.decode(std::string(text)); !status.ok())
    return status.error();
  return rule_map(view);
}

std::optional<RuleMap> read_rules_directly(std::string_view text) {
  ProfileView view;
  ViewBuilder build(view);
  if (!read_directly(build.start(std::string(text)), build))
    return std::nullopt;
  return rule_map(view);
}

std::string encode_rules(const RuleMap& rules) {
  std::size_t size = 0;
  for (const auto& [name, rule] : rules)
    size += name.size() + rule.src.size() + rule.dst.size() + 40;
  std::string text;
  text.reserve(size);
  for (const auto& [name, rule] : rules) {
    if (!text.empty())
      text += '\n';
    text += '[';
    toml::append_key(text, name);
    text += "]\nsrc = ";
    toml::append_string(text, rule.src);
    text += "\ndst = ";
    toml::append_string(text, rule.dst);
    text += "\nmode = \"";
    text += rule_mode_text(rule.mode);
    text += "\"\n";
  }
  return text;
}

namespace {

// The largest profile file read: about ten million rules. A larger file (or
// one claiming to be, such as a sparse file) fails to read instead of taking
// the machine's memory.
constexpr std::size_t kLargestProfileSize = std::size_t{1} << 30;
// What the first read is given room for at most, whatever the size reported.
constexpr std::size_t kFirstReadSize = std::size_t{64} << 20;

std::string message(const std::string& name, const char* what) {
  return "Profile [" + name + "]: " + what;
}

// The user of a run started through sudo, as SUDO_UID names it: nothing
// when it is unset or no user ID.
std::optional<uid_t> sudo_user() {
  const char* text = std::getenv("SUDO_UID");
  if (text == nullptr || *text == '\0')
    return std::nullopt;
  uid_t user = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9' || user > (static_cast<uid_t>(-1) - 9) / 10)
      return std::nullopt;
    user = user * 10 + static_cast<uid_t>(*at - '0');
  }
  return user;
}

// Whom the walk to a profile loaded for `use` trusts: the run's own user;
// for root's apply, only what root or the user of SUDO_UID keeps, all the
// way.
fs::WalkTrust walk_trust(LoadFor use) {
  const uid_t self = geteuid();
  if (use != LoadFor::applying || self != 0)
    return {self};
  return {sudo_user().value_or(0), true};
}

// Why root's apply refuses the place `walked` stopped at, and what to
// change, for the trust `trust`.
Error refused_to_root(const fs::Walked& walked, const fs::WalkTrust& trust) {
  const std::string who =
      trust.user == 0 ? "root" : "root or user " + std::to_string(trust.user) + " (SUDO_UID)";
  return make_error("not applied as root: " + walked.refused_place +
                    " could have been written or put there by a user other than " + who +
                    "; make it belong to " + who +
                    " with no one else able to write it, or apply the profile as its owner");
}

// Reads the file of the profile `name` into `text`: whether there is one (a
// missing file, or a path through a non-directory, is none), or "Profile
// [{name}]: Failed to read" when it cannot be read or is no regular file,
// when the walk to it refuses a link or a place, or when another process
// holds it (notice told while waiting). `walked` is where the walk to it
// ended.
Result<bool> read_profile_text(const std::string& name, std::string& text,
                               const fs::LockWaitNotice& notice, LoadFor use, fs::Walked& walked) {
  auto failed = [&name](const Error& cause) {
    return wrap_error(message(name, "Failed to read"), cause);
  };
  const fs::WalkTrust trust = walk_trust(use);
  if (int error = fs::walk_path(profile_path(name), walked, trust); error != 0) {
    if (!walked.refused_place.empty())
      return failed(refused_to_root(walked, trust));
    if (walked.refused_link.empty() && (error == ENOENT || error == ENOTDIR)) {
      // No folder to hold the file yet: the save makes ".plim" and walks.
      walked = fs::Walked{};
      return false;
    }
    return failed(walk_error(walked, error));
  }
  // O_NONBLOCK: a named pipe at the path must not hang the run. O_NOFOLLOW:
  // a link put there after the walk is not followed.
  fs::Fd file =
      fs::open_file(walked.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, walked.folder.get());
  if (!file.valid()) {
    if (file.error() == ENOENT || file.error() == ENOTDIR)
      return false;
    return failed(os_error(file.error()));
  }
  // Judged on what was opened: a file made or swapped in after the walk
  // looked is judged itself.
  if (trust.kept_way) {
    const int error = fs::kept_file(walked, file.get(), trust);
    if (error == EPERM)
      return failed(refused_to_root(walked, trust));
    if (error != 0)
      return failed(os_error(error));
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0)
    return failed(os_error(errno));
  if (!S_ISREG(info.st_mode))
    return failed(make_error("not a regular file"));
  // Shared with other loads, never with a save that writes the file in place:
  // a load reads one whole save.
  pid_t holder = 0;
  if (int error = fs::lock_file(file.get(), fs::FileLock::shared, notice, holder); error != 0)
    return failed(lock_error(error, holder));
  if (info.st_size > static_cast<off_t>(kLargestProfileSize))
    return failed(os_error(EFBIG));
  std::size_t size_hint =
      std::min(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), kFirstReadSize);
  if (int error = fs::read_all(file.get(), text, kLargestProfileSize, size_hint); error != 0)
    return failed(os_error(error));
  return true;
}

// Reads the file of the profile `name` into `view`: `walked` is where the
// walk to it ended; success with no rules for a missing file, "Profile
// [{name}]: Failed to read", or "Profile [{name}]: Failed to decode" caused
// by the reader's error.
Status read_profile(const std::string& name, const fs::LockWaitNotice& notice, LoadFor use,
                    fs::Walked& walked, ProfileView& view) {
  std::string text;
  Result<bool> found = read_profile_text(name, text, notice, use, walked);
  if (!found.ok() || !*found) {
    (void)view.decode(std::string());  // no rules: nothing to fail
    if (!found.ok())
      return found.error();
    return {};
  }
  // Text that is not UTF-8 fails to decode: both readers check it.
  if (Status status = view.decode(std::move(text)); !status.ok())
    return wrap_error(message(name, "Failed to decode"), status.error());
  return {};
}

}  // namespace

Status Profile::load(const fs::LockWaitNotice& notice, LoadFor use) {
  ProfileView view;
  fs::Walked walked;
  Status status = read_profile(name, notice, use, walked, view);
  if (status.ok()) {
    rules = rule_map(view);
    place = std::move(walked);
  }
  return status;
}

Status Profile::load_view(ProfileView& view, const fs::LockWaitNotice& notice, LoadFor use) const {
  fs::Walked walked;
  return read_profile(name, notice, use, walked, view);
}

Status Profile::save(const fs::LockWaitNotice& notice) const {
  // Only ".plim" itself is made, and only for a profile in it (a name that
  // is an absolute path names a file elsewhere); whatever stops it shows
  // when writing.
  if (name.empty() || name[0] != '/')
    fs::make_directory(".plim", 0777);
  const std::string text = encode_rules(rules);
  Status status = place.folder.valid() ? replace_file(place, text, notice)
                                       : replace_file(profile_path(name), text, notice);
  if (!status.ok())
    return wrap_error(message(name, "Failed to write"), status.error());
  return {};
}

}  // namespace plim
