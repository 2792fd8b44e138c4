#include "place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "fs.h"
#include "rule.h"
#include "utf8.h"

namespace plim {

namespace {

// An existing copy target is compared with its source in chunks, both files
// read in step: one page for a small file, growing with the source up to the
// largest size, so that a large file takes tens of thousands of reads per
// GiB instead of half a million. The largest size keeps the two chunks'
// pages few (a first touch of each costs more than a read on a virtual
// machine): 1 GiB compares in 210 ms with 111 page faults, where chunks of
// 256 KiB took 173 ms and 210 faults, and cmp takes 1.26 s. The size never
// changes the answer, since each read fills its chunk unless the file ends.
constexpr std::size_t kCompareChunkSize = 4096;
constexpr std::size_t kLargestCompareChunkSize = std::size_t{64} * 1024;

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
// with `copy` info: the source's bits (less the umask for another user's
// file), without set-user-ID when the copy has
// another owner and without set-group-ID when it has another group, as cp
// does; so that whoever controls a source cannot gain the rights of whoever
// runs the copy.
mode_t copy_permission_bits(const struct stat& source, const struct stat& copy) {
  mode_t bits = source.st_mode & 07777;
  // Another user's bits are that user's choice, not this one's: less this
  // run's umask, as cp gives them, so that a source open to all gives no
  // one else write access to this user's copy.
  if (source.st_uid != ::geteuid())
    bits &= ~fs::current_umask();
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
// target is given, in one write: most runs print a line for every rule. On
// a terminal (`terminal`), the name and the target are shown escaped.
void report(std::FILE* out, std::string_view word, const std::string& name,
            const std::string* target, bool terminal) {
  if (terminal) {
    const std::string shown_target = target != nullptr ? escaped_for_terminal(*target) : "";
    report(out, word, escaped_for_terminal(name), target != nullptr ? &shown_target : nullptr,
           false);
    return;
  }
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

// How long a source on which no lease can be taken must have held still
// (its change time that long past) before it is copied: far longer than
// the pauses of a writer within one file (a checkout, an editor, cp write a
// file in one go or in chunks milliseconds apart), short beside the wait's
// bound, and short enough that an apply right after an edit barely waits.
constexpr std::chrono::milliseconds kQuietTime{200};
// Added where a change time has no fraction of a second: a file system that
// keeps whole seconds (FAT keeps two) may show a change as that much older.
constexpr std::chrono::seconds kCoarseTimeSlack{2};

// Waits until the source open at `fd`, whose state `info` is refreshed,
// has not changed for kQuietTime, out of what is left of `run`'s bound on
// such waits: at once for a file changed before that. Fails with "the
// source is being written" when the bound would be passed while it keeps
// changing, or with the system error.
Status wait_until_quiet(int fd, struct stat& info, ApplyRun& run) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec changed = fs::change_time(info);
    nanoseconds age = std::chrono::seconds(now.tv_sec - changed.tv_sec) +
                      nanoseconds(now.tv_nsec - changed.tv_nsec);
    if (changed.tv_nsec == 0)
      age -= kCoarseTimeSlack;
    if (age >= kQuietTime)
      return {};
    // A change time ahead of the clock waits the whole quiet time.
    const milliseconds wait = age < nanoseconds(0)
                                  ? kQuietTime
                                  : duration_cast<milliseconds>(kQuietTime - age) + milliseconds(1);
    if (wait > run.quiet_wait_left)
      return make_error(kSourceBeingWritten);
    std::this_thread::sleep_for(wait);
    run.quiet_wait_left -= wait;
    if (::fstat(fd, &info) != 0)
      return os_error(errno);
  }
}

// Files smaller than this are compared the plain way, as a kernel file
// whose size says 0 or one page is; the shortcut pays only over holes.
constexpr off_t kSmallestSparseCompare = off_t{1} << 20;

// A range of the file at `fd` from `at`: data up to `end`, or a hole up to
// `end`; within `size`. False where the system cannot tell.
bool range_at(int fd, off_t at, off_t size, bool& data, off_t& end) {
  off_t start = at;
  end = size;
  int error = fs::next_data(fd, at, start, end);
  if (error == ENXIO) {
    data = false;
    end = size;
    return true;
  }
  if (error != 0)
    return false;
  data = start <= at;
  end = std::min(data ? end : start, size);
  return true;
}

// Whether `count` bytes at `at` in the file at `fd` read as the same bytes
// of the file at `other_fd`, or as zeros where `other_fd` is -1; a read
// that fails or ends early counts as different.
bool range_reads_as(int fd, off_t at, off_t count, int other_fd, std::vector<char>& mine,
                    std::vector<char>& theirs) {
  auto read_at = [](int from, off_t offset, std::vector<char>& buffer, std::size_t chunk) {
    int error = 0;
    return ::lseek(from, offset, SEEK_SET) == offset &&
           fs::read_up_to(from, buffer.data(), chunk, error) == chunk;
  };
  while (count > 0) {
    const auto chunk =
        static_cast<std::size_t>(std::min<off_t>(count, static_cast<off_t>(mine.size())));
    if (!read_at(fd, at, mine, chunk))
      return false;
    if (other_fd >= 0) {
      if (!read_at(other_fd, at, theirs, chunk) ||
          std::memcmp(mine.data(), theirs.data(), chunk) != 0)
        return false;
    } else if (std::any_of(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(chunk),
                           [](char byte) { return byte != 0; })) {
      return false;
    }
    at += static_cast<off_t>(chunk);
    count -= static_cast<off_t>(chunk);
  }
  return true;
}

// Shortcut of files_identical, the same answer as its plain way: two
// regular files of the same size, read from their start, of which one has
// a hole, compared range by range, where a hole reads as zeros without
// being read (SEEK_DATA, SEEK_HOLE). Nothing where it does not apply or the
// system cannot tell.
std::optional<bool> identical_by_ranges(int source_fd, int target_fd) {
  struct stat source {};
  struct stat target {};
  if (::fstat(source_fd, &source) != 0 || ::fstat(target_fd, &target) != 0 ||
      !S_ISREG(source.st_mode) || !S_ISREG(target.st_mode) || source.st_size != target.st_size ||
      source.st_size < kSmallestSparseCompare || ::lseek(source_fd, 0, SEEK_CUR) != 0 ||
      ::lseek(target_fd, 0, SEEK_CUR) != 0)
    return std::nullopt;
  const off_t size = source.st_size;
  bool source_data = false;
  bool target_data = false;
  off_t source_end = 0;
  off_t target_end = 0;
  // Asking for ranges moves the offsets: put back for the plain way.
  if (!range_at(source_fd, 0, size, source_data, source_end) ||
      !range_at(target_fd, 0, size, target_data, target_end) ||
      (source_data && target_data && source_end == size && target_end == size)) {
    if (::lseek(source_fd, 0, SEEK_SET) != 0 || ::lseek(target_fd, 0, SEEK_SET) != 0)
      return false;
    return std::nullopt;
  }
  std::vector<char> source_chunk(kLargestCompareChunkSize);
  std::vector<char> target_chunk(kLargestCompareChunkSize);
  for (off_t at = 0; at < size;) {
    if (!range_at(source_fd, at, size, source_data, source_end) ||
        !range_at(target_fd, at, size, target_data, target_end))
      return false;
    const off_t end = std::min(source_end, target_end);
    if (end <= at)
      return false;
    bool same = true;
    if (source_data && target_data)
      same = range_reads_as(source_fd, at, end - at, target_fd, source_chunk, target_chunk);
    else if (source_data || target_data)
      same = range_reads_as(source_data ? source_fd : target_fd, at, end - at, -1, source_chunk,
                            target_chunk);
    if (!same)
      return false;
    at = end;
  }
  return true;
}

}  // namespace

void finish_apply_run(ApplyRun& run) {
  if (run.copied_here)
    fs::sync_directory(".", run.folders.folder());
  run.copied_here = false;
}

Status resolve_source(const std::string& src, SourcePath& source, fs::Fd* file) {
  // Shortcut, the same result as the plain way below: a text in canonical
  // form that the kernel reaches without meeting a symbolic link is the
  // absolute path that the walk would give for it, where it follows no
  // link and so refuses none, and it exists. One call where the walk makes
  // two for every component.
  if (file == nullptr && in_canonical_form(src) && fs::reaches_without_links(src)) {
    source.path.assign(src);
    source.exists = true;
    return {};
  }
  fs::Walked walked;
  const int error = fs::walk_path(src, walked, fs::WalkTrust{::geteuid()}, true);
  if (error != 0 && (!walked.refused_link.empty() || !walked.refused_place.empty()))
    return walk_error(walked, error);
  // A text whose last component is empty, "." or ".." names a folder or
  // nothing, as the kernel takes it.
  const std::string_view last = std::string_view(src).substr(src.rfind('/') + 1);
  const bool folder_only = last.empty() || last == "." || last == "..";
  source.exists =
      !src.empty() && error == 0 && walked.found != 0 && (!folder_only || S_ISDIR(walked.found));
  if (!source.exists || walked.absolute.empty())
    source.path.assign(src);
  else
    source.path = std::move(walked.absolute);
  if (!source.exists)
    return {};
  // The walk followed every link it trusts; the last name is none.
  if (file != nullptr)
    *file = fs::open_file(walked.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, walked.folder.get());
  return {};
}

void split_target(std::string_view target, TargetPlace& place) {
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
  const std::size_t slash = text.rfind('/');
  if (text == "/") {
    place.folder.assign("/");
    place.name.assign(".");
  } else if (slash == std::string_view::npos) {
    place.folder.assign(".");
    place.name.assign(target);
  } else {
    place.folder.assign(slash == 0 ? "/" : target.substr(0, slash));
    place.name.assign(target.substr(slash + 1));
  }
}

Status reach_target_folder(const std::string& folder, bool make_missing, ApplyRun& run) {
  if (folder != run.folders.path())
    finish_apply_run(run);
  fs::Walked walked;
  if (int error = run.folders.walk(folder, make_missing, walked.refused_link); error != 0) {
    if (make_missing || !walked.refused_link.empty())
      return walk_error(walked, error);
  }
  return {};
}

LinkTarget inspect_link_target(const std::string& name, const std::string& source, ApplyRun& run) {
  const int folder = run.folders.folder();
  // Shortcut, the same result as inspecting and then placing: creating the
  // link succeeds only where nothing, not even a dangling link, is at the
  // target; there the target is absent, and place_link would make this
  // same link in this same folder. A failure changed nothing. Tried only
  // while a run keeps finding targets missing.
  if (run.placing_links && folder >= 0 && fs::make_symlink(source, name, folder) == 0)
    return LinkTarget::created;
  struct stat info {};
  if (folder < 0 || !fs::usable_path(name) || ::fstatat(folder, name.c_str(), &info, 0) != 0) {
    run.placing_links = true;
    return LinkTarget::absent;
  }
  run.placing_links = false;
  return fs::read_link(name, run.link_text, folder) == 0 && paths_equal(run.link_text, source)
             ? LinkTarget::placed
             : LinkTarget::present;
}

Status place_link(const std::string& source, const TargetPlace& place, ApplyRun& run) {
  if (Status reached = reach_target_folder(place.folder, true, run); !reached.ok())
    return reached;
  if (int error = fs::make_symlink(source, place.name, run.folders.folder()); error != 0)
    return os_error(error);
  return {};
}

CopyTarget inspect_copy_target(const std::string& name, const fs::Fd& source, const ApplyRun& run) {
  const int folder = run.folders.folder();
  struct stat info {};
  if (folder < 0 || !fs::usable_path(name) || ::fstatat(folder, name.c_str(), &info, 0) != 0)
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
  struct stat source_info {};
  if (::fstat(in.get(), &source_info) != 0)
    return os_error(errno);
  if (!S_ISREG(source_info.st_mode))
    return make_error(kSourceNotRegular);
  // A writer that pauses between writes (a checkout writes a file in parts)
  // changes neither size nor change time while it pauses: a copy then would
  // be a part of the file. The kernel tells a file open for writing, now or
  // once the copy has begun, where this user may take a lease on it;
  // elsewhere the source must first have held still for a quiet time.
  std::optional<fs::ReadLease> lease;
  lease.emplace(in.get());
  if (lease->error() == EAGAIN)
    return make_error(kSourceBeingWritten);
  if (lease->error() == ENOSYS) {
    if (Status quiet = wait_until_quiet(in.get(), source_info, run); !quiet.ok())
      return quiet;
  }

  Status created = create_whole_file(run.folders.folder(), place.name, [&](int out) -> Status {
    // Taken again where a refused way of naming the copy made it start over.
    if (!lease) {
      lease.emplace(in.get());
      if (lease->error() == EAGAIN)
        return make_error(kSourceBeingWritten);
    }
    if (int error = fs::copy_contents(in.get(), out, source_info.st_size); error != 0)
      return os_error(error);
    const bool written = lease->broken();
    // Let go right after its check: a program that opens the source for
    // writing waits for the copy, never for its flush or its name.
    lease.reset();
    if (written)
      return make_error(kSourceBeingWritten);
    // The bits come last: a write by anyone but root clears set-id bits.
    struct stat copy_info {};
    if (::fstat(out, &copy_info) != 0 ||
        ::fchmod(out, copy_permission_bits(source_info, copy_info)) != 0)
      return os_error(errno);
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
    run.copied_here = true;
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
  if (std::optional<bool> same = identical_by_ranges(source_fd, target_fd))
    return *same;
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

  // The rooms of the run are reused, so that a rule allocates nothing.
  SourcePath& source = run.source;
  fs::Fd in;
  if (Status resolved = resolve_source(src, source, mode == RuleMode::copy ? &in : nullptr);
      !resolved.ok())
    return cannot_create(resolved.error());
  if (!source.exists)
    return make_error(skipped() + "source " + replace_invalid_utf8(source.path) + " not exists");

  // The target's folder is reached by one walk, and every later step goes
  // through it: a link on its path that another user could have put there
  // fails the rule.
  TargetPlace& place = run.place;
  split_target(dst, place);
  if (Status reached = reach_target_folder(place.folder, false, run); !reached.ok())
    return cannot_create(reached.error());

  if (mode == RuleMode::link) {
    switch (inspect_link_target(place.name, source.path, run)) {
      case LinkTarget::placed:
        report(out, "Linked", name, nullptr, run.out_on_terminal);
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
    report(out, "Linkto", name, &dst, run.out_on_terminal);
    return {};
  }

  switch (inspect_copy_target(place.name, in, run)) {
    case CopyTarget::identical:
      report(out, "Copied", name, nullptr, run.out_on_terminal);
      return {};
    case CopyTarget::present:
      return target_exists();
    case CopyTarget::absent:
      break;
  }
  if (Status copied = place_copy(in, place, run); !copied.ok())
    return cannot_create(copied.error());
  report(out, "Copyto", name, &dst, run.out_on_terminal);
  return {};
}

}  // namespace plim
