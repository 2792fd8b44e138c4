// Risky writes: a file appears under its name only whole. New content goes to
// a temporary file in the target's directory, flushed to disk, which then
// takes the name: by rename over an existing file (AtomicFile), or by a link
// that never replaces anything (create_whole_file). A write that never
// commits leaves no temporary file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace plim {

// The name of every named temporary file, a fixed number of bytes long and
// independent of the target's name, so that any file that can be named can
// be written: "XXXXXX" is replaced by mkostemp.
inline constexpr char kTempFileName[] = ".plim-XXXXXX";

class AtomicFile {
 public:
  // `path` is the file to replace. A symbolic link at `path` is followed: the
  // file it names is replaced and the link stays.
  explicit AtomicFile(std::string path);
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Writes `content` to a new temporary file beside the target, flushes it to
  // disk and renames it over the target. A new file gets 0666 less the umask;
  // an existing one keeps its permission bits and, where possible, its owner
  // and group (the group alone when the owner cannot be kept). Fails with the
  // system error, also when an existing target may not be written by this
  // user; the target is then unchanged and no temporary file is left.
  Status write_and_commit(std::string_view content);

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
};

// How create_whole_file names the finished file. The first is the best and
// the usual one; each later one serves where the file system refuses the one
// before it, and tests ask for them directly.
enum class NewFileMethod {
  unnamed,  // O_TMPFILE in the directory, then linkat: no name until whole
  renamed,  // a named temporary file, then renameat2(RENAME_NOREPLACE)
  linked,   // a named temporary file, then link and unlink
};

// Writes a new file at `path` through a temporary file in its directory:
// calls `fill` with the descriptor of an empty file (mode 0600, writable) to
// write its content and set its permission bits, flushes it to disk, and then
// gives it the name `path`. Never replaces anything: fails with EEXIST when
// anything, even a dangling symbolic link, is at `path`. Fails with the error
// of `fill`, or with the system error; then nothing is at `path` and no
// temporary file is left. A process killed before the end leaves nothing
// under `path` (and, with `unnamed`, nothing at all). A last component of
// `path` that cannot name a new file ("", "." or "..") fails as opening it
// to create would. `method` is the one tried first.
Status create_whole_file(const std::string& path, const std::function<Status(int fd)>& fill,
                         NewFileMethod method = NewFileMethod::unnamed);

}  // namespace plim
