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
#include "fs.h"
#include "walk.h"

namespace plim {

// The name of every named temporary file, a fixed number of bytes long and
// independent of the target's name, so that any file that can be named can
// be written: "XXXXXX" is replaced by random letters.
inline constexpr char kTempFileName[] = ".plim-XXXXXX";

// The error of a walk (fs::walk_path) that failed with `error`: one that
// names the link or the place the walk refused, or the system error.
Error walk_error(const fs::Walked& walked, int error);

// The error of fs::lock_file that failed with `error`: for EAGAIN, one that
// names the process `holder` (0: unknown) that held the lock all the time
// the lock was waited for; otherwise the system error.
Error lock_error(int error, pid_t holder);

// Replaces the file at `path` with `content`. The path is walked once
// (fs::walk_path: a symbolic link is followed only where no other user could
// have put it, and the file a link names is replaced while the link stays),
// and every later step goes through the folder it reached, so that a link
// put on the path meanwhile changes nothing. A new file gets 0666 less the
// umask. By rename where the new file keeps all that others may rely on: a
// temporary file beside it is written, given the old file's owner, group
// and bits, flushed to disk and renamed over it, and the directory is
// flushed. That needs a directory this user may write, an owner and group
// this user may set, the same extended attributes (an ACL, a security label)
// on the new file, and no other hard link. Otherwise the file is written in
// place, which keeps all of it: while holding the file's lock alone, with
// the room for a longer text claimed before a byte of the old one changes,
// then cut to length and flushed; a failure part way writes the old text
// back. SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run at once, and remove
// the temporary file as they do (fs::note_removed_on_interrupt); they wait
// only for the rename itself, and during a write in place from the first
// byte changed until the file is whole again (a write of the texts this run
// holds, and their flush). A run killed (SIGKILL) during a write in place,
// or a power loss, can leave a mix of both texts; two saves at once never
// mix. The lock is waited for as
// fs::lock_file does, `notice` told when the wait starts. Fails with
// walk_error, with lock_error when another process holds the lock past
// the wait's bound, and otherwise with the system error, also when an
// existing file may not be written by this user or is no regular file, and
// with an error of its own for a file with other names (hard links) in a
// folder that another user may write (fs::others_may_write). The
// file is then unchanged (but where even writing the old text back failed,
// or closing a file written in place failed after its new text was flushed:
// the error then begins "the profile may be damaged"), and no temporary
// file is left (but where the directory lets nothing be removed, as with
// chattr +a).
Status replace_file(const std::string& path, std::string_view content,
                    const fs::LockWaitNotice& notice = {});

// replace_file of the name `place.name` in the folder open at
// `place.folder`, where a walk (fs::walk_path) ended: the same steps and
// failures, without walking again, so that what a run read and what it
// writes are one file's.
Status replace_file(const fs::Walked& place, std::string_view content,
                    const fs::LockWaitNotice& notice = {});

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
// nothing is at `path` and no temporary file is left. SIGINT, SIGTERM,
// SIGHUP and SIGQUIT end the run at once, however long `fill` takes, and
// remove the named file being written first, the temporary one or, with
// `by_name`, the one at `path` (fs::note_removed_on_interrupt); they wait
// only for the step that names the file. A process killed (SIGKILL) before
// the end leaves nothing under `path` (and, with `unnamed`, nothing at
// all), except with `by_name`, the last resort. `method` is the one tried
// first.
Status create_whole_file(const std::string& path, const std::function<Status(int fd)>& fill,
                         NewFileMethod method = NewFileMethod::unnamed);

// create_whole_file of `path` from the folder open at `folder` (a folder
// that a walk reached), every step, its temporary name included, made
// through that descriptor: the same steps and failures, so that a link put
// on the way to the folder after the walk changes nothing.
Status create_whole_file(int folder, const std::string& path,
                         const std::function<Status(int fd)>& fill,
                         NewFileMethod method = NewFileMethod::unnamed);

}  // namespace plim
