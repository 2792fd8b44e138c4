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

// Reads the text when it is exactly in the layout that encode_rules writes
// for texts without line feeds: bare or quoted names, one-line strings, rules
// in ascending order. That is nearly every profile file, and reading it
// straight into views of the text takes a fraction of the time and memory of
// building the whole TOML document first. A name or string is a view of the
// text unless it holds an escape; then it is decoded into a buffer that the
// reader reuses, and only the escapes that the writer makes are taken (\b \t
// \n \f \r \" \\ and \u00XX for the other control characters). Gives nothing for any other text,
// which the full reader then decodes (or rejects); so this reader only has to be right for what it
// accepts. Which bytes a name or string may hold as they are is the TOML unit's to say
// (toml::bare_key_run and the string runs).
class WrittenLayoutReader {
 public:
  explicit WrittenLayoutReader(std::string_view text)
      : at_(text.data()), end_(text.data() + text.size()) {}

  // Calls `on_rule(name, src, dst, mode)` for each rule, in order, and gives
  // whether the whole text was read; `on_rule` may have been called for some
  // rules of a text that then is not.
  template <typename OnRule>
  bool read(OnRule&& on_rule) {
    if (at_ == end_)
      return true;
    // Once for the whole text rather than for each name and path: the rest
    // of the layout is ASCII.
    if (!is_valid_utf8(std::string_view(at_, static_cast<std::size_t>(end_ - at_))))
      return false;
    std::optional<std::string_view> previous;
    for (;;) {
      std::optional<std::string_view> name = header();
      if (!name)
        return false;
      // Files written by encode_rules come in ascending order (string_view
      // compares bytes as unsigned, as the rule map does); a name out of
      // order or defined twice is left to the full reader, which also
      // reports duplicates. A decoded name is overwritten by the next
      // header: the next rule compares with a copy of it.
      if (previous && !(*previous < *name))
        return false;
      previous = name;
      if (name->data() == name_.data()) {
        previous_name_.assign(*name);
        previous = previous_name_;
      }
      if (!take("src = "))
        return false;
      std::optional<std::string_view> src = string_line(src_);
      if (!src || !take("dst = "))
        return false;
      std::optional<std::string_view> dst = string_line(dst_);
      if (!dst)
        return false;
      RuleMode mode;
      if (take("mode = \"link\"\n")) {
        mode = RuleMode::link;
      } else if (take("mode = \"copy\"\n")) {
        mode = RuleMode::copy;
      } else {
        return false;
      }
      on_rule(*name, *src, *dst, mode);
      if (at_ == end_)
        return true;
      if (!take("\n"))
        return false;
    }
  }

 private:
  std::string_view rest() const { return {at_, static_cast<std::size_t>(end_ - at_)}; }

  // `expected` is a string literal: its length is known here, so the
  // comparison compiles to a few loads rather than a call.
  template <std::size_t N>
  bool take(const char (&expected)[N]) {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, expected, length) != 0)
      return false;
    at_ += length;
    return true;
  }

  // "[name]" and a line feed, the name bare or as a basic string without
  // escapes.
  std::optional<std::string_view> header() {
    if (!take("["))
      return std::nullopt;
    std::optional<std::string_view> name;
    if (take("\"")) {
      name = basic_string(name_);
    } else if (std::size_t length = toml::bare_key_run(rest()); length != 0) {
      name = std::string_view(at_, length);
      at_ += length;
    }
    if (!name || !take("]\n"))
      return std::nullopt;
    return name;
  }

  // A one-line basic string or a one-line literal string, then a line feed;
  // `decoded` holds a basic string with escapes.
  std::optional<std::string_view> string_line(std::string& decoded) {
    std::optional<std::string_view> text;
    if (take("\"")) {
      text = basic_string(decoded);
    } else if (take("'")) {
      text = quoted(toml::literal_string_run(rest()), '\'');
    }
    if (!text || !take("\n"))
      return std::nullopt;
    return text;
  }

  // The `length` bytes that a string may hold as they are, when `quote`
  // closes them; the quote is passed. Anything else stops the run first (an
  // escape, a control character) and is left to the full reader.
  std::optional<std::string_view> quoted(std::size_t length, char quote) {
    if (length == static_cast<std::size_t>(end_ - at_) || at_[length] != quote)
      return std::nullopt;
    std::string_view text(at_, length);
    at_ += length + 1;
    return text;
  }

  // The rest of a one-line basic string whose opening quote is passed, and
  // its closing quote: a view of the text when it holds no escape, else the
  // text decoded into `decoded`. Gives nothing for an escape that the writer
  // does not make, a control character or the end of the text.
  std::optional<std::string_view> basic_string(std::string& decoded) {
    std::size_t length = toml::basic_string_run(rest());
    if (length == static_cast<std::size_t>(end_ - at_) || at_[length] != '\\')
      return quoted(length, '"');
    decoded.assign(at_, length);
    at_ += length;
    while (at_ != end_ && *at_ == '\\') {
      if (!escape(decoded))
        return std::nullopt;
      length = toml::basic_string_run(rest());
      decoded.append(at_, length);
      at_ += length;
    }
    if (!take("\""))
      return std::nullopt;
    return std::string_view(decoded);
  }

  // Appends what the escape at the backslash stands for and passes it; false
  // for an escape that the writer does not make.
  bool escape(std::string& decoded) {
    if (end_ - at_ < 2)
      return false;
    char escaped = at_[1];
    at_ += 2;
    switch (escaped) {
      case 'b':
        decoded += '\b';
        return true;
      case 't':
        decoded += '\t';
        return true;
      case 'n':
        decoded += '\n';
        return true;
      case 'f':
        decoded += '\f';
        return true;
      case 'r':
        decoded += '\r';
        return true;
      case '"':
      case '\\':
        decoded += escaped;
        return true;
      case 'u':
        return ascii_code(decoded);
      default:
        return false;
    }
  }

  // "00" and two hexadecimal digits after "\u": the ASCII character of that
  // code. Larger codes are left to the full reader.
  bool ascii_code(std::string& decoded) {
    if (end_ - at_ < 4 || at_[0] != '0' || at_[1] != '0')
      return false;
    int code = 0;
    for (int i = 2; i < 4; ++i) {
      char c = at_[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
      if (digit < 0)
        return false;
      code = code * 16 + digit;
    }
    if (code >= 0x80)
      return false;
    decoded += static_cast<char>(code);
    at_ += 4;
    return true;
  }

  const char* at_;
  const char* end_;
  // Rooms for decoded texts, reused from rule to rule.
  std::string name_;
  std::string previous_name_;
  std::string src_;
  std::string dst_;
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

// Rules from the written layout's reader or the full reader, as one
// ProfileView's entries: positions in its text where the reader gave a view
// of it, copies in its decoded buffer otherwise.
class ViewBuilder {
 public:
  explicit ViewBuilder(ProfileView& view) : view_(view) {}

  // Forgets the rules added so far.
  void restart() {
    view_.rules_.clear();
    view_.decoded_.clear();
  }

  void reserve(std::size_t rules) { view_.rules_.reserve(rules); }

  void add(std::string_view name, std::string_view src, std::string_view dst, RuleMode mode) {
    view_.rules_.push_back({span(name), span(src), span(dst), mode});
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
// of empty strings and the mode): an upper bound of the rules a text holds.
constexpr std::size_t kSmallestWrittenRule = 36;

// The one choice between the two readers: the written layout's reader where
// the text is in that layout, the full reader otherwise, each adding the
// rules in name order to `build`. Fails with the full reader's error.
Status read_rules(std::string_view text, ViewBuilder& build) {
  build.reserve(text.size() / kSmallestWrittenRule + 1);
  if (WrittenLayoutReader(text).read([&build](std::string_view name, std::string_view src,
                                              std::string_view dst,
                                              RuleMode mode) { build.add(name, src, dst, mode); }))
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
  text_ = std::move(text);
  ViewBuilder build(*this);
  build.restart();
  Status status = read_rules(text_, build);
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
    if (int error = fs::kept_file(walked, file.get(), trust); error == EPERM)
      return failed(refused_to_root(walked, trust));
    else if (error != 0)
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
  // Only ".plim" itself is made; whatever stops it shows when writing.
  fs::make_directory(".plim", 0777);
  const std::string text = encode_rules(rules);
  Status status = place.folder.valid() ? replace_file(place, text, notice)
                                       : replace_file(profile_path(name), text, notice);
  if (!status.ok())
    return wrap_error(message(name, "Failed to write"), status.error());
  return {};
}

}  // namespace plim
