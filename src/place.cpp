#include "place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "atomic_file.h"
#include "fs.h"
#include "rule.h"
#include "utf8.h"

namespace plim {

namespace {

// An existing copy target is compared with its source in chunks, both files
// read in step: one page for a small file, growing with the source up to the
// largest size, so that a large file takes a few thousand reads per GiB
// instead of a quarter million. The size never changes the answer, since each
// read fills its chunk unless the file ends.
constexpr std::size_t kCompareChunkSize = 4096;
constexpr std::size_t kLargestCompareChunkSize = std::size_t{256} * 1024;

constexpr char kSourceNotRegular[] =
    "the source path is neither a regular file nor a symlink to a regular file";
constexpr char kSourceChanged[] = "the source changed while it was copied";
constexpr char kSourceBeingWritten[] = "the source is being written";

// Whether `path` is absolute and already in the form realpath gives: no
// empty, "." or ".." component and no trailing "/".
bool in_canonical_form(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return false;
  if (path.size() == 1)
    return true;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    if (end == std::string_view::npos)
      return true;
    start = end + 1;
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

// Whether the file open at `fd` is a regular file.
bool is_regular(int fd) {
  struct stat info {};
  return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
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

void finish_apply_run(ApplyRun& run) {
  for (const std::string& directory : run.copied_into)
    fs::sync_directory(directory);
  run.copied_into.clear();
}

SourcePath resolve_source(const std::string& src) {
  // Shortcut, the same result as the plain way below: a text in canonical
  // form that the kernel reaches without meeting a symbolic link is what
  // realpath gives for it, and it exists. One call where realpath makes one
  // for every component and stat one more.
  if (in_canonical_form(src) && fs::reaches_without_links(src))
    return {src, true};
  std::string path = fs::canonical_path(src).value_or(src);
  bool exists = fs::exists(path);
  return {std::move(path), exists};
}

TargetPlace split_target(std::string_view target) {
  // The folder is the target parent; the name is the rest of the text as
  // written, so that a trailing "/" or "/." asks of the last component
  // what it asks of the whole path.
  std::string_view text = target;
  for (;;) {
    if (text.size() > 1 && text.back() == '/')
      text.remove_suffix(1);
    else if (text.size() > 2 && text.substr(text.size() - 2) == "/.")
      text.remove_suffix(2);
    else
      break;
  }
  if (text == "/")
    return {"/", "."};
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos)
    return {".", std::string(target)};
  return {slash == 0 ? "/" : std::string(target.substr(0, slash)),
          std::string(target.substr(slash + 1))};
}

Status reach_target_folder(const std::string& folder, bool make_missing, ApplyRun& run) {
  if (run.folder.valid() && run.folder_path == folder)
    return {};
  run.folder = fs::Fd();
  run.folder_path.clear();
  fs::Walked walked;
  if (int error = fs::walk_folder(folder, walked, make_missing); error != 0) {
    if (make_missing || !walked.refused_link.empty())
      return walk_error(walked, error);
    return {};
  }
  run.folder = std::move(walked.folder);
  run.folder_path = folder;
  return {};
}

Status open_source(const std::string& src, const std::string& canonical, fs::Fd& file) {
  fs::Walked walked;
  int error = fs::walk_path(src, walked);
  // realpath takes ".." by the text once the folder before it exists, where
  // the walk needs to search that folder: the canonical path is walked then.
  if (error != 0 && walked.refused_link.empty() && walked.refused_place.empty())
    error = fs::walk_path(canonical, walked);
  if (error != 0) {
    file = fs::Fd(-1, error);
    if (!walked.refused_link.empty() || !walked.refused_place.empty())
      return walk_error(walked, error);
    return {};
  }
  // The walk followed every link it trusts; the last name is none.
  file = fs::open_file(walked.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, walked.folder.get());
  return {};
}

LinkTarget inspect_link_target(const std::string& name, const std::string& source, ApplyRun& run) {
  const int folder = run.folder.get();
  // Shortcut, the same result as inspecting and then placing: creating the
  // link succeeds only where nothing, not even a dangling link, is at the
  // target; there the target is absent, and place_link would make this
  // same link in this same folder. A failure changed nothing. Tried only
  // while a run keeps finding targets missing.
  if (run.placing_links && run.folder.valid() && fs::make_symlink(source, name, folder) == 0)
    return LinkTarget::created;
  struct stat info {};
  if (!run.folder.valid() || !fs::usable_path(name) ||
      ::fstatat(folder, name.c_str(), &info, 0) != 0) {
    run.placing_links = true;
    return LinkTarget::absent;
  }
  run.placing_links = false;
  int error = 0;
  std::optional<std::string> content = fs::read_link(name, error, folder);
  return content && paths_equal(*content, source) ? LinkTarget::placed : LinkTarget::present;
}

Status place_link(const std::string& source, const TargetPlace& place, ApplyRun& run) {
  if (Status reached = reach_target_folder(place.folder, true, run); !reached.ok())
    return reached;
  if (int error = fs::make_symlink(source, place.name, run.folder.get()); error != 0)
    return os_error(error);
  return {};
}

CopyTarget inspect_copy_target(const std::string& name, const fs::Fd& source, const ApplyRun& run) {
  const int folder = run.folder.get();
  struct stat info {};
  if (!run.folder.valid() || !fs::usable_path(name) ||
      ::fstatat(folder, name.c_str(), &info, 0) != 0)
    return CopyTarget::absent;
  // A link, even one to the source, is not a copy.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode))
    return CopyTarget::present;
  if (!is_regular(source.get()))
    return CopyTarget::present;
  fs::Fd target_file = fs::open_file(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, folder);
  if (!is_regular(target_file.get()))
    return CopyTarget::present;
  return files_identical(source.get(), target_file.get()) ? CopyTarget::identical
                                                          : CopyTarget::present;
}

Status place_copy(const fs::Fd& in, const TargetPlace& place, ApplyRun& run) {
  if (Status reached = reach_target_folder(place.folder, true, run); !reached.ok())
    return reached;
  if (!in.valid())
    return os_error(in.error());
  // A writer that pauses between writes (a checkout writes a file in parts)
  // changes neither size nor change time while it pauses: a copy then would
  // be a part of the file. The kernel tells a file open for writing, now or
  // once the copy has begun, where this user may take a lease on it;
  // elsewhere the size and change time below are all that tell.
  const fs::ReadLease lease(in.get());
  if (lease.error() == EAGAIN)
    return make_error(kSourceBeingWritten);
  struct stat source_info {};
  if (::fstat(in.get(), &source_info) != 0)
    return os_error(errno);
  if (!S_ISREG(source_info.st_mode))
    return make_error(kSourceNotRegular);

  Status created = create_whole_file(run.folder.get(), place.name, [&](int out) -> Status {
    if (int error = fs::copy_contents(in.get(), out); error != 0)
      return os_error(error);
    // The bits come last: a write by anyone but root clears set-id bits.
    struct stat copy_info {};
    if (::fstat(out, &copy_info) != 0 ||
        ::fchmod(out, copy_permission_bits(source_info, copy_info)) != 0)
      return os_error(errno);
    if (lease.broken())
      return make_error(kSourceBeingWritten);
    // A source written while it was copied (a checkout switching branches)
    // gives a copy of no version of it; its size and change time tell, as
    // tar tells "file changed as we read it". Failing here, before the copy
    // has a name, leaves nothing behind.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0)
      return os_error(errno);
    if (!fs::same_version(source_info, after))
      return make_error(kSourceChanged);
    return {};
  });
  if (created.ok())
    run.copied_into.insert(run.folder_path);
  return created;
}

bool paths_equal(std::string_view a, std::string_view b) {
  // Equal texts have equal components; this is the usual case of a link
  // placed earlier, and needs no splitting.
  if (a == b)
    return true;
  return path_components(a) == path_components(b);
}

bool files_identical(int source_fd, int target_fd) {
  const std::size_t chunk_size = compare_chunk_size(source_fd);
  std::vector<char> source_chunk(chunk_size);
  std::vector<char> target_chunk(chunk_size);
  for (;;) {
    int error = 0;
    std::optional<std::size_t> source_count =
        fs::read_up_to(source_fd, source_chunk.data(), source_chunk.size(), error);
    if (!source_count)
      return false;
    std::optional<std::size_t> target_count =
        fs::read_up_to(target_fd, target_chunk.data(), target_chunk.size(), error);
    if (!target_count || *target_count != *source_count)
      return false;
    if (*source_count == 0)
      return true;
    if (std::memcmp(source_chunk.data(), target_chunk.data(), *source_count) != 0)
      return false;
  }
}

Status Rule::apply(const std::string& name, std::FILE* out, ApplyRun& run) const {
  // Messages are made only when they are needed: most rules succeed.
  auto skipped = [&name] { return "Skiped: [" + name + "] "; };
  auto target_exists = [&] { return make_error(skipped() + "target " + dst + " exists"); };
  auto cannot_create = [&](const Error& cause) { return wrap_error(skipped() + dst, cause); };

  const SourcePath source = resolve_source(src);
  if (!source.exists)
    return make_error(skipped() + "source " + replace_invalid_utf8(source.path) + " not exists");

  // The target's folder is reached by one walk, and every later step goes
  // through it: a link on its path that another user could have put there
  // fails the rule.
  const TargetPlace place = split_target(dst);
  if (Status reached = reach_target_folder(place.folder, false, run); !reached.ok())
    return cannot_create(reached.error());

  if (mode == RuleMode::link) {
    switch (inspect_link_target(place.name, source.path, run)) {
      case LinkTarget::placed:
        report(out, "Linked", name, nullptr);
        return {};
      case LinkTarget::present:
        return target_exists();
      case LinkTarget::absent:
        if (Status placed = place_link(source.path, place, run); !placed.ok())
          return cannot_create(placed.error());
        break;
      case LinkTarget::created:
        break;
    }
    report(out, "Linkto", name, &dst);
    return {};
  }

  fs::Fd in;
  if (Status opened = open_source(src, source.path, in); !opened.ok())
    return cannot_create(opened.error());
  switch (inspect_copy_target(place.name, in, run)) {
    case CopyTarget::identical:
      report(out, "Copied", name, nullptr);
      return {};
    case CopyTarget::present:
      return target_exists();
    case CopyTarget::absent:
      break;
  }
  if (Status copied = place_copy(in, place, run); !copied.ok())
    return cannot_create(copied.error());
  report(out, "Copyto", name, &dst);
  return {};
}

}  // namespace plim
