#include "rule.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "utf8.h"

namespace plim {

Result<RuleMode> parse_rule_mode(std::string_view text) {
  if (text == "copy")
    return RuleMode::copy;
  if (text == "link")
    return RuleMode::link;
  return make_error("Invalid mode");
}

const char* rule_mode_text(RuleMode mode) {
  return mode == RuleMode::copy ? "copy" : "link";
}

std::string Rule::display() const {
  return "Source: " + src + "\nTarget: " + dst + "\nMode  : " + rule_mode_text(mode);
}

namespace {

// An existing copy target is compared with its source in chunks, both files
// read in step: one page for a small file, growing with the source up to the
// largest size, so that a large file takes a few thousand reads per GiB
// instead of a quarter million. The size never changes the answer, since each
// read fills its chunk unless the file ends.
constexpr std::size_t kCompareChunkSize = 4096;
constexpr std::size_t kLargestCompareChunkSize = std::size_t{256} * 1024;

// Buffer of the plain read/write copy, used where the kernel cannot copy
// between the two files by itself.
constexpr std::size_t kCopyBufferSize = std::size_t{128} * 1024;

// How much one copy_file_range call is asked to move.
constexpr std::size_t kCopyRangeSize = std::size_t{1} << 30;

constexpr char kSourceNotRegular[] =
    "the source path is neither a regular file nor a symlink to a regular file";

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now, so that a failure of close (a late write error) is seen.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The system would cut a path text at a NUL byte and act on another file, so
// such a text names no file: the calls below fail with EINVAL for it.
bool usable_path(const std::string& path) {
  if (path.find('\0') == std::string::npos)
    return true;
  errno = EINVAL;
  return false;
}

bool stat_path(const std::string& path, struct stat* info) {
  return usable_path(path) && ::stat(path.c_str(), info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return stat_path(path, &info) && S_ISDIR(info.st_mode);
}

// Opens `path` with `flags`; never makes a terminal device that it opens the
// controlling terminal of the process.
int open_path(const std::string& path, int flags) {
  if (!usable_path(path))
    return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The canonical absolute form of `path`, or nothing when it has none.
std::optional<std::string> canonical_path(const std::string& path) {
  if (!usable_path(path))
    return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return std::nullopt;
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

// How many source directories one run keeps open at once, well below the
// usual limit of 1024 open files.
constexpr std::size_t kMostKeptDirectories = 256;

// After how many names looked up in one directory its entries are read: a
// directory that holds the sources of many rules is read once, while one
// that holds a few, or a large home directory, is not read for them.
constexpr int kListAfterLookups = 8;
// The most entries kept of one directory; a larger one is not read.
constexpr std::size_t kMostListedEntries = 65536;

// The path /proc gives for the open descriptor `fd`: the canonical path of
// what it names. Nothing when /proc cannot tell (not mounted, a name too
// long, or a file that was removed).
std::optional<std::string> descriptor_path(int fd) {
  char proc_link[32];
  std::snprintf(proc_link, sizeof proc_link, "/proc/self/fd/%d", fd);
  std::array<char, PATH_MAX> buffer{};
  ssize_t length = ::readlink(proc_link, buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/')
    return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() >= deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  return path;
}

}  // namespace

// Opening `src` walks its path once and /proc then names the file opened,
// where realpath walks the path again for every component. Without /proc,
// or for a name the kernel gives in another form, realpath and stat decide.
SourcePath resolve_source(const std::string& src) {
  int fd = open_path(src, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    std::optional<std::string> path = descriptor_path(fd);
    struct stat info {};
    bool found = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (found && path)
      return {std::move(*path), true, true};
  }
  std::optional<std::string> canonical = canonical_path(src);
  std::string path = src;
  if (canonical)
    path = std::move(*canonical);
  struct stat info {};
  bool exists = stat_path(path, &info);
  return {std::move(path), canonical.has_value(), exists};
}

SourceDirectories::~SourceDirectories() {
  for (const auto& entry : directories_)
    ::close(entry.second.fd);
}

SourceDirectories::Directory* SourceDirectories::find(std::string_view text) {
  // Rules in name order mostly take their sources from the directory of the
  // rule before.
  if (last_ != nullptr && last_->first == text)
    return &last_->second;
  std::string key(text);
  if (auto found = directories_.find(key); found != directories_.end()) {
    last_ = &*found;
    return &found->second;
  }
  // Sources come in the order of the rules' names, which mostly keeps a
  // directory's rules together: when the limit is reached, the directories
  // of the rules before make room.
  if (directories_.size() >= kMostKeptDirectories) {
    for (const auto& entry : directories_)
      ::close(entry.second.fd);
    directories_.clear();
    last_ = nullptr;
  }
  int fd = open_path(key, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  std::optional<std::string> canonical = descriptor_path(fd);
  if (!canonical) {
    ::close(fd);
    return nullptr;
  }
  last_ =
      &*directories_.emplace(std::move(key), Directory{fd, std::move(*canonical), 0, false, {}, {}})
            .first;
  return &last_->second;
}

void SourceDirectories::read_entries(Directory& directory) {
  std::string& names = directory.names;
  std::vector<Entry>& entries = directory.entries;
  int fd = ::openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  // getdents64 records, then the names are viewed once the text is whole.
  std::vector<std::pair<std::size_t, unsigned char>> found;  // name offset, type
  std::array<char, 32768> buffer;
  bool complete = false;
  for (;;) {
    ssize_t count = ::getdents64(fd, buffer.data(), buffer.size());
    if (count <= 0) {
      complete = count == 0;
      break;
    }
    for (ssize_t at = 0; at < count;) {
      const auto* record = reinterpret_cast<const dirent64*>(buffer.data() + at);
      found.emplace_back(names.size(), record->d_type);
      names.append(record->d_name);
      names.push_back('\0');
      at += record->d_reclen;
    }
    if (found.size() > kMostListedEntries)
      break;
  }
  ::close(fd);
  if (!complete || found.size() > kMostListedEntries) {
    names.clear();
    return;
  }
  entries.reserve(found.size());
  for (const auto& [offset, type] : found)
    entries.push_back({std::string_view(names.c_str() + offset), type});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

bool SourceDirectories::listed_as_no_link(Directory& directory, std::string_view name) {
  if (!directory.listed && ++directory.lookups >= kListAfterLookups) {
    directory.listed = true;
    read_entries(directory);
  }
  auto found = std::lower_bound(
      directory.entries.begin(), directory.entries.end(), name,
      [](const Entry& entry, std::string_view wanted) { return entry.name < wanted; });
  // A name made later in the run is not listed: it is looked up.
  return found != directory.entries.end() && found->name == name && found->type != DT_LNK &&
         found->type != DT_UNKNOWN;
}

SourcePath SourceDirectories::resolve(const std::string& src) {
  // The directory text keeps its slash, so that "/s" is in "/" and "s" in
  // the working directory.
  std::string::size_type slash = src.rfind('/');
  std::string::size_type base = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(src).substr(base);
  if (name.empty() || name == "." || name == ".." || !usable_path(src))
    return resolve_source(src);
  Directory* directory =
      find(base == 0 ? std::string_view(".") : std::string_view(src).substr(0, base));
  if (directory == nullptr)
    return resolve_source(src);
  struct stat info {};
  if (!listed_as_no_link(*directory, name) &&
      (::fstatat(directory->fd, src.c_str() + base, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
       S_ISLNK(info.st_mode)))
    return resolve_source(src);
  // A name that is no link adds itself to the directory's canonical path.
  std::string path;
  path.reserve(directory->canonical.size() + 1 + name.size());
  path += directory->canonical;
  if (path.back() != '/')
    path += '/';
  path += name;
  return {std::move(path), true, true};
}

namespace {

// The content of the symbolic link at `path`; nothing when `path` is no
// symbolic link or cannot be read, with errno telling why.
std::optional<std::string> read_link(const std::string& path) {
  if (!usable_path(path))
    return std::nullopt;
  // Link contents are shorter than PATH_MAX on Linux; a larger buffer is
  // tried only if that ever fails to hold one.
  std::array<char, PATH_MAX> first;
  ssize_t length = ::readlink(path.c_str(), first.data(), first.size());
  if (length < 0)
    return std::nullopt;
  if (static_cast<std::size_t>(length) < first.size())
    return std::string(first.data(), static_cast<std::size_t>(length));
  std::vector<char> buffer(first.size() * 2);
  for (;;) {
    length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0)
      return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

// The components of `path`: "/" first for an absolute path, then the texts
// between slashes, without empty ones and without "." except as the first
// component of a relative path.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  if (!path.empty() && path.front() == '/')
    components.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || components.empty()))
      components.push_back(part);
    start = end + 1;
  }
  return components;
}

// Creates the directory made of `components` with every missing ancestor, at
// 0777 less the umask. An existing directory is no failure. Returns 0 or the
// error number of the mkdir that failed.
int create_directories(const std::vector<std::string_view>& components) {
  if (components.empty())
    return 0;
  // ends[k] is the length of the text of the first k + 1 components.
  std::string joined;
  std::vector<std::size_t> ends;
  for (std::string_view component : components) {
    if (!joined.empty() && joined.back() != '/')
      joined += '/';
    joined += component;
    ends.push_back(joined.size());
  }
  auto make = [&](std::size_t level) {
    std::string directory = joined.substr(0, ends[level]);
    if (usable_path(directory) && ::mkdir(directory.c_str(), 0777) == 0)
      return 0;
    int error = errno;
    return is_directory(directory) ? 0 : error;
  };
  // Climb from the directory itself while its parent is missing, so that a
  // tree that mostly exists costs one call; then create downward.
  std::size_t level = components.size() - 1;
  for (;;) {
    int error = make(level);
    if (error == 0)
      break;
    if (error != ENOENT || level == 0)
      return error;
    --level;
  }
  for (++level; level < components.size(); ++level) {
    if (int error = make(level); error != 0)
      return error;
  }
  return 0;
}

// Creates the parent directories of `path`; nothing is needed for a path
// of one relative component, nor for the root or the empty path.
int create_parent_directories(const std::string& path) {
  std::vector<std::string_view> components = path_components(path);
  if (components.empty())
    return 0;
  components.pop_back();
  return create_directories(components);
}

// Creates a symbolic link at `target` holding `source` where nothing is at
// `target` and its parent exists: there the plain steps find the target
// absent, have no parent to create and make the same link. Returns whether
// it did; when not, nothing was changed.
bool link_if_absent(const std::string& source, const std::string& target) {
  return usable_path(target) && ::symlink(source.c_str(), target.c_str()) == 0;
}

// Creates the target parent, then a symbolic link at `target` holding
// `source`: 0, or the error number of the step that failed. The link is
// tried first: it succeeds only where the parent exists and nothing is at
// `target`, where creating the parent would change nothing. After a failure,
// which changed nothing, it goes the plain way, so the outcome is the same.
int create_link(const std::string& source, const std::string& target) {
  if (link_if_absent(source, target))
    return 0;
  if (int error = create_parent_directories(target); error != 0)
    return error;
  if (!usable_path(target) || ::symlink(source.c_str(), target.c_str()) != 0)
    return errno;
  return 0;
}

// Reads until `size` bytes are in `buffer` or the file ends, repeating reads
// that a signal interrupted. Returns the count, or -1 when a read fails.
ssize_t read_chunk(int fd, char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t count = ::read(fd, buffer + filled, size - filled);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (count == 0)
      break;
    filled += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(filled);
}

// Writes all of `data`; returns 0 or the error number.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = ::write(fd, data, size);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (count == 0)
      return EIO;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return 0;
}

// Copies from `in` to `out` through a buffer; returns 0 or the error number.
int copy_by_buffer(int in, int out) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    ssize_t count = ::read(in, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (count == 0)
      return 0;
    if (int error = write_all(out, buffer.data(), static_cast<std::size_t>(count)); error != 0)
      return error;
  }
}

// Whether copy_file_range failed because it cannot serve these two files at
// all, rather than because the copy itself failed.
bool kernel_copy_unavailable(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
         error == EPERM || error == EBADF || error == ETXTBSY;
}

// Copies the rest of `in` to `out`, inside the kernel where it can; returns 0
// or the error number.
int copy_contents(int in, int out) {
  bool copied_any = false;
  for (;;) {
    ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, kCopyRangeSize, 0);
    if (count > 0) {
      copied_any = true;
      continue;
    }
    if (count == 0) {
      // Some file systems (procfs) report 0 for files they cannot copy this
      // way; only reading shows where such a file ends.
      if (copied_any)
        return 0;
      break;
    }
    if (errno == EINTR)
      continue;
    if (copied_any || !kernel_copy_unavailable(errno))
      return errno;
    break;
  }
  return copy_by_buffer(in, out);
}

// The permission bits of a copy of a file with `source` info, made as a file
// with `copy` info: the source's bits, without set-user-ID when the copy has
// another owner and without set-group-ID when it has another group, as cp
// does; so that whoever controls a source cannot gain the rights of whoever
// runs the copy.
mode_t copy_permission_bits(const struct stat& source, const struct stat& copy) {
  mode_t bits = source.st_mode & 07777;
  if (copy.st_uid != source.st_uid)
    bits &= ~static_cast<mode_t>(S_ISUID);
  if (copy.st_gid != source.st_gid)
    bits &= ~static_cast<mode_t>(S_ISGID);
  return bits;
}

// Copies the regular file at `source` to a new file at `target` with the
// source's permission bits (less set-id bits, above). The target appears
// only whole; anything already at `target`, a dangling link included, is
// refused and never written through. On failure returns the cause, and
// nothing is left at `target`.
Status copy_to_new_file(const std::string& source, const std::string& target) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  Fd in(open_path(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid())
    return os_error(errno);
  struct stat source_info {};
  if (::fstat(in.get(), &source_info) != 0)
    return os_error(errno);
  if (!S_ISREG(source_info.st_mode))
    return make_error(kSourceNotRegular);

  return create_whole_file(target, [&](int out) -> Status {
    if (int error = copy_contents(in.get(), out); error != 0)
      return os_error(error);
    // The bits come last: a write by anyone but root clears set-id bits.
    struct stat copy_info {};
    if (::fstat(out, &copy_info) != 0 ||
        ::fchmod(out, copy_permission_bits(source_info, copy_info)) != 0)
      return os_error(errno);
    return {};
  });
}

// Opens `path` for reading if it is a regular file; an invalid Fd otherwise.
// Never waits on a named pipe or device.
Fd open_regular_file(const std::string& path) {
  Fd fd(open_path(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return Fd(-1);
  return fd;
}

// Prints the progress line "{word}: [{name}]", with " > {target}" when a
// target is given, in one write: most runs print a line for every rule.
void report(std::FILE* out, std::string_view word, const std::string& name,
            const std::string* target) {
  constexpr std::string_view open = ": [";
  constexpr std::string_view placed_at = "] > ";
  const std::size_t size = word.size() + open.size() + name.size() +
                           (target != nullptr ? placed_at.size() + target->size() : 1) + 1;
  std::array<char, 256> small;
  std::string large;
  char* line = small.data();
  if (size > small.size()) {
    large.resize(size);
    line = large.data();
  }
  char* at = line;
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(word);
  put(open);
  put(name);
  if (target != nullptr) {
    put(placed_at);
    put(*target);
  } else {
    put("]");
  }
  put("\n");
  std::fwrite(line, 1, size, out);
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  // Equal texts have equal components; this is the usual case of a link
  // placed earlier, and needs no splitting.
  if (a == b)
    return true;
  return path_components(a) == path_components(b);
}

namespace {

// The chunk size for comparing the file at `fd`: its size rounded up to whole
// pages, within the bounds above.
std::size_t compare_chunk_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0)
    return kCompareChunkSize;
  if (static_cast<std::uint64_t>(info.st_size) >= kLargestCompareChunkSize)
    return kLargestCompareChunkSize;
  auto size = static_cast<std::size_t>(info.st_size);
  return (size + kCompareChunkSize - 1) / kCompareChunkSize * kCompareChunkSize;
}

}  // namespace

bool files_identical(int source_fd, int target_fd) {
  const std::size_t chunk_size = compare_chunk_size(source_fd);
  std::vector<char> source_chunk(chunk_size);
  std::vector<char> target_chunk(chunk_size);
  for (;;) {
    ssize_t source_count = read_chunk(source_fd, source_chunk.data(), source_chunk.size());
    if (source_count < 0)
      return false;
    ssize_t target_count = read_chunk(target_fd, target_chunk.data(), target_chunk.size());
    if (target_count < 0 || target_count != source_count)
      return false;
    if (source_count == 0)
      return true;
    if (std::memcmp(source_chunk.data(), target_chunk.data(),
                    static_cast<std::size_t>(source_count)) != 0)
      return false;
  }
}

LinkTarget inspect_link_target(const std::string& target, const SourcePath& source) {
  std::array<char, PATH_MAX> buffer;
  ssize_t length =
      usable_path(target) ? ::readlink(target.c_str(), buffer.data(), buffer.size()) : -1;
  if (length < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // The query walks the same path and meets the same missing component.
    return LinkTarget::absent;
  }
  std::optional<std::string_view> content;
  if (length >= 0 && static_cast<std::size_t>(length) < buffer.size()) {
    content = std::string_view(buffer.data(), static_cast<std::size_t>(length));
    // A link holding exactly the canonical source path leads, in one hop, to
    // the source, which exists: the query of the target would succeed and
    // the content is equal. The usual re-run ends here.
    if (source.canonical && *content == source.path)
      return LinkTarget::placed;
  }
  // The plain way: query the target, then compare what it holds as a link.
  struct stat info {};
  if (!stat_path(target, &info))
    return LinkTarget::absent;
  std::optional<std::string> longer;  // a link text that filled the buffer
  if (!content && length >= 0) {
    longer = read_link(target);
    if (longer)
      content = *longer;
  }
  return content && paths_equal(*content, source.path) ? LinkTarget::placed : LinkTarget::present;
}

Status Rule::apply(const std::string& name, std::FILE* out, ApplyRun* run) const {
  const SourcePath resolved = run != nullptr ? run->sources.resolve(src) : resolve_source(src);
  const std::string& source = resolved.path;
  const std::string& target = dst;
  // Messages are made only when they are needed: most rules succeed.
  auto skipped = [&] { return "Skiped: [" + name + "] "; };
  auto target_exists = [&] { return make_error(skipped() + "target " + target + " exists"); };
  auto cannot_create = [&](const Error& cause) { return wrap_error(skipped() + target, cause); };
  if (!resolved.exists)
    return make_error(skipped() + "source " + replace_invalid_utf8(source) + " not exists");

  if (mode == RuleMode::link) {
    if (run != nullptr && run->placing_links && link_if_absent(source, target)) {
      report(out, "Linkto", name, &target);
      return {};
    }
    switch (inspect_link_target(target, resolved)) {
      case LinkTarget::placed:
        if (run != nullptr)
          run->placing_links = false;
        report(out, "Linked", name, nullptr);
        return {};
      case LinkTarget::present:
        return target_exists();
      case LinkTarget::absent:
        break;
    }
    if (run != nullptr)
      run->placing_links = true;
    if (int error = create_link(source, target); error != 0)
      return cannot_create(os_error(error));
    report(out, "Linkto", name, &target);
    return {};
  }

  // Following links: a dangling link at the target counts as absent.
  struct stat info {};
  if (stat_path(target, &info)) {
    // A link, even one to the source, is not a copy.
    if (read_link(target))
      return target_exists();
    Fd source_file = open_regular_file(source);
    if (!source_file.valid())
      return target_exists();
    Fd target_file = open_regular_file(target);
    if (!target_file.valid())
      return target_exists();
    if (!files_identical(source_file.get(), target_file.get()))
      return target_exists();
    report(out, "Copied", name, nullptr);
    return {};
  }
  if (int error = create_parent_directories(target); error != 0)
    return cannot_create(os_error(error));
  if (Status copied = copy_to_new_file(source, target); !copied.ok())
    return cannot_create(copied.error());
  report(out, "Copyto", name, &target);
  return {};
}

}  // namespace plim
