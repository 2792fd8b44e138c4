// Risky writes: a file appears under its name only whole. New content goes to
// a temporary file in the target's directory, flushed to disk, which then
// takes the name: by rename over an existing file (replace_file, for
// profiles), or by a link that never replaces anything (create_whole_file,
// for copies). A write that never commits leaves no temporary file.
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

// Replaces the file at `path` (following symbolic links: the file a link
// names is replaced and the link stays) with `content`: writes a temporary
// file beside it, flushes it to disk, renames it over the file and flushes
// the directory. A new file gets 0666 less the umask; an existing one keeps
// its permission bits and, where possible, its owner and group (the group
// alone when the owner cannot be kept). Where no temporary file may be made
// in the directory but the file itself may be written, it is written in
// place instead (room claimed first, then written, cut to length and
// flushed: not atomic, but what a team's shared file in a directory it may
// not write needs). Fails with
// the system error, also when an existing file may not be written by this
// user; the file is then unchanged and no temporary file is left.
Status replace_file(const std::string& path, std::string_view content);

// How create_whole_file names the finished file. The first is the best and
// the usual one; each later one serves where the file system refuses the one
// before it, and tests ask for them directly.
enum class NewFileMethod {
  unnamed,  // a file without a name in the directory, then linked in: no name until whole
  renamed,  // a named temporary file, then renamed without replacing anything
  linked,   // a named temporary file, then link and unlink
  by_name,  // the file itself, created exclusively: a kill may leave it partial
};

// Writes a new file at `path`: calls `fill` with the descriptor of an empty
// file (mode 0600, writable) to write its content and set its permission
// bits, flushes it to disk, and gives it the name `path`. `fill` may be
// called again with a new empty file when a method is refused after it ran.
// Never replaces anything: fails with EEXIST when anything, even a dangling
// symbolic link, is at `path`, and otherwise with the error that creating
// `path` exclusively gives, the error of `fill`, or the system error; then
// nothing is at `path` and no temporary file is left. A process killed
// before the end leaves nothing under `path` (and, with `unnamed`, nothing at
// all), except with `by_name`, the last resort. `method` is the one tried
// first.
Status create_whole_file(const std::string& path, const std::function<Status(int fd)>& fill,
                         NewFileMethod method = NewFileMethod::unnamed);

}  // namespace plim
