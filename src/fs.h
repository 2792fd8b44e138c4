// The file system, by path and by descriptor: the one place that opens,
// reads, writes, closes and reads links. It knows nothing of rules or
// profiles. Failures are error numbers (0 for success), so that callers can
// tell "nothing there" from other failures; a path holding a NUL byte names
// no file and fails with EINVAL, since the system would cut it short and act
// on another file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace plim::fs {

// An open file descriptor that closes itself, or the error number that opening
// it failed with. Moves, never copies.
class Fd {
 public:
  Fd() = default;
  // Takes over `fd` when it is >= 0; otherwise holds `error`.
  Fd(int fd, int error) : fd_(fd), error_(fd >= 0 ? 0 : error) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Why opening failed; 0 for a valid descriptor.
  int error() const { return error_; }
  // Closes now, so that a late write error is seen: 0 or the error number.
  int close();

 private:
  int fd_ = -1;
  int error_ = EBADF;
};

// Whether `path` can name a file: it holds no NUL byte.
bool usable_path(const std::string& path);

// Opens `path` with `flags` (and `mode` for a new file), a relative path
// from the folder open at `folder` (AT_FDCWD: the working directory). Never
// makes a terminal the controlling terminal, never leaks into other
// programs, and repeats an open that a signal interrupted.
Fd open_file(const std::string& path, int flags, mode_t mode = 0, int folder = AT_FDCWD);

// Reads into `buffer` until it is full or the file ends, repeating reads that
// a signal interrupted: the count read, or nothing with `error` set.
std::optional<std::size_t> read_up_to(int fd, char* buffer, std::size_t size, int& error);

// Reads the rest of the file at `fd` into `text`, whatever size it claims:
// 0, EFBIG when it holds more than `largest` bytes, ENOMEM, or the error of
// a read. `size_hint` sizes the first read.
int read_all(int fd, std::string& text, std::size_t largest, std::size_t size_hint);

// Writes all of `data`; a write that writes nothing is a failure (EIO).
// 0 or the error number.
int write_all(int fd, std::string_view data);

// How a run holds a file: sharing it with other readers while it reads the
// file, alone while it writes the file in place.
enum class FileLock { shared, exclusive };

// How long the lock waits of one run last at most, together: a process that
// holds a lock longer (stopped, or a reader's program that keeps it), or
// takes it again and again, cannot hang the run.
inline constexpr int kLockWaitSeconds = 5;

// The lock waits of one run: the bound they share, kLockWaitSeconds from
// the first time the run finds a lock held (a run makes one object at its
// start and hands it to every step that locks), and what to tell when a
// wait starts: the process ID of the holder, 0 where the system cannot name
// it (a lock of an open file description, or one held on another machine).
struct LockWaitNotice {
  LockWaitNotice() = default;
  // A run's notice is given as the function that tells.
  template <typename Tell,
            typename = std::enable_if_t<std::is_invocable_v<Tell&, pid_t> &&
                                        !std::is_same_v<std::decay_t<Tell>, LockWaitNotice>>>
  // cppcheck-suppress noExplicitConstructor
  LockWaitNotice(Tell told)  // NOLINT(google-explicit-constructor)
      : tell(std::move(told)) {}

  std::function<void(pid_t holder)> tell;
  // Set by the first wait, so that the clock is read only by a run that
  // waits; the run's steps hand the notice on as a constant.
  mutable std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Takes a lock of `kind` on the whole file at `fd` (an advisory record lock:
// readers share it, a writer holds it alone), trying again every few
// milliseconds while another process holds it, until `notice.deadline`
// (set here by the run's first wait).
// Calls `notice.tell` (when set) when it starts to wait, with the holder.
// `fd` must be open for reading for a shared lock and for writing for an
// exclusive one. The Linux build takes a lock of the open file description
// (lock_commands), which lasts until `fd`, and every copy of it, is closed;
// the portable build a POSIX lock of the process, which lasts until the
// process closes any descriptor of the file, so that a caller there opens
// the file once while it holds the lock. 0, or the error number: EAGAIN,
// with `holder` set, when another process still held it at the deadline;
// 0 also where the file system keeps no locks (ENOLCK, an NFS mount
// without a lock manager), where the file is used as it would be without
// them.
int lock_file(int fd, FileLock kind, const LockWaitNotice& notice, pid_t& holder);

// Holds back SIGINT, SIGTERM, SIGHUP and SIGQUIT (blocks them) while it
// lives: they take effect when it goes (the signals blocked before it stay
// blocked). Only for steps of a bounded, small length that no other user
// decides (a rename, a link, an exclusive create, a write of a text that
// the run holds), so that a run still ends at once on them anywhere else.
// Objects nest.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_{};
};

/// The file that a run must not leave behind when SIGINT, SIGTERM, SIGHUP
/// or SIGQUIT ends it: a temporary file, or a file being made under its
/// final name. While one is noted, those signals (where the run does not
/// ignore them) remove it from their handler (unlinkat of its name in its
/// folder, which is safe there) and then end the run as they would have,
/// by their default action. The record the handler reads (the folder's
/// descriptor, the name in a fixed buffer, a flag) is set and cleared with
/// the signals held back, so that it is never read half made; a caller
/// holds them (HeldSignals) across the step that makes the file and the
/// note, and across the step that gives the file its final name and the
/// forgetting, so that no signal comes in between. One file at a time:
/// false, and nothing noted, when another is noted already or the name is
/// longer than any the system opens. `folder` must stay open while noted.
bool note_removed_on_interrupt(int folder, const std::string& name);

// Forgets the noted file: a signal then removes nothing.
void forget_removed_on_interrupt();

// Whether `before` and `after`, two states (fstat) of one file, show the same
// version of it: the same size and the same change time, which every write,
// cut, change of bits or of names sets. The change time is compared to the
// nanosecond (change_time), so that a change within the same second shows.
bool same_version(const struct stat& before, const struct stat& after);

// Copies the first `size` bytes of `in` (the size it had when it was
// opened), from its start whatever its offset, to the empty file `out`, and
// no more: a source that grows meanwhile fills no disk. Only its ranges of
// data are copied (next_data), inside the kernel where it can, and `out` is
// then given the size `size`, so that the source's holes, a trailing one
// too, stay holes. A source that shrank meanwhile leaves zeros at the end.
// 0 or the error number.
int copy_contents(int in, int out, off_t size);

// The process's file mode creation mask (umask), which it leaves as it was.
mode_t current_umask();

// Sets `content` to the content of the symbolic link at `path` (from the
// folder open at `folder`), its room reused: 0, or the error number (EINVAL
// when `path` is no symbolic link), `content` then unspecified.
int read_link(const std::string& path, std::string& content, int folder = AT_FDCWD);

// The canonical absolute form of `path` (realpath): every symbolic link
// resolved, no ".", ".." or repeated "/". Nothing when it has none.
std::optional<std::string> canonical_path(const std::string& path);

// Whether querying `path` succeeds, following symbolic links (stat).
bool exists(const std::string& path);

// Creates a symbolic link at `path` (from the folder open at `folder`)
// holding `content`: 0 or the error number; anything at `path`, even a
// dangling link, is EEXIST.
int make_symlink(const std::string& content, const std::string& path, int folder = AT_FDCWD);

// Creates the directory `path` with `mode` (less the umask): 0 or the error
// number; an existing directory is EEXIST.
int make_directory(const std::string& path, mode_t mode);

// Creates the directory `path` with every missing ancestor, at 0777 less the
// umask. An existing directory, and the empty path, are no failure. 0 or the
// error number of the creation that failed.
int make_directories(std::string_view path);

// Flushes the entries of the directory `path` (from the folder open at
// `folder`) to disk, so that names given in it survive a power loss: 0 or
// the error number.
int sync_directory(const std::string& path, int folder = AT_FDCWD);

// The directory part of `path`: "." when it has none, "/" for a name in the
// root.
std::string directory_of(const std::string& path);

// Faster ways that a system may offer, each beside a portable way that its
// callers keep. fs_linux.cpp has them; fs_portable.cpp, built where they are
// missing (and in the portable configuration), refuses each. A refusal is
// ENOSYS, whether the system lacks the call, refuses it (an old kernel, a
// seccomp filter) or cannot serve these files with it; it changes nothing,
// and the caller takes the portable way.

// The flags that open a folder for walk_path, only to reach what is in it:
// O_PATH (fs_linux.cpp), which needs no permission to read it; where the
// system has no such flag, O_SEARCH or else O_RDONLY (fs_portable.cpp),
// which needs permission to read each folder walked through.
int folder_open_flags();

// Whether `path` names something that the kernel reaches without following
// any symbolic link on the way or at the end (openat2 with
// RESOLVE_NO_SYMLINKS). False also where the kernel cannot tell.
bool reaches_without_links(const std::string& path);

// Copies up to `length` bytes of `in`, from its offset, to `out`, at its
// offset, inside the kernel, stopping early where `in` ends: 0, ENOSYS
// before a byte was copied, or the error number of the copy.
int copy_in_kernel(int in, int out, off_t length);

// The first range of data at or after `from` in the file at `fd`, as
// lseek's SEEK_DATA and SEEK_HOLE tell it: its `start` and its `end`, where a
// hole, or the end of the file, begins. 0; ENXIO when only a hole follows
// `from`; ENOSYS where the system or the file system cannot tell (then all
// of the file is data), or the error number.
int next_data(int fd, off_t from, off_t& start, off_t& end);

// Claims disk room for the first `size` bytes of the file at `fd`, so that
// writing them cannot run out of room, without changing the file's size
// (FALLOC_FL_KEEP_SIZE): a run stopped after the claim leaves the file as it
// was. 0, ENOSYS, or the error number (ENOSPC, EFBIG).
int claim_room(int fd, off_t size);

// Opens a new file without a name in the directory `directory` (from the
// folder open at `folder`), for writing, with `mode`: the descriptor, or the
// open error (ENOSYS).
Fd open_unnamed(const std::string& directory, mode_t mode, int folder = AT_FDCWD);

// Gives the unnamed file at `fd` (from open_unnamed) the name `path` (from
// the folder open at `folder`), which must name nothing: 0, ENOSYS, or the
// error number (EEXIST when taken).
int link_unnamed(int fd, const std::string& path, int folder = AT_FDCWD);

// Renames `from` to `to`, both from the folder open at `folder`, unless
// something, even a dangling link, is at `to`: 0, ENOSYS, or the error
// number (EEXIST when `to` is taken).
int rename_no_replace(const std::string& from, const std::string& to, int folder = AT_FDCWD);

// Where systems name or do the same thing differently: each platform file
// does it the system's way.

// The fcntl commands of lock_file: one that takes a record lock without
// waiting and one that asks who holds it. F_OFD_SETLK and F_OFD_GETLK
// (fs_linux.cpp): locks of the open file description, which no close of
// another descriptor drops, and whose holder is not named (-1); where the
// kernel refuses them (EINVAL, before Linux 3.15), lock_file takes the
// others. F_SETLK and F_GETLK (fs_portable.cpp): POSIX locks of the process.
struct LockCommands {
  int set;
  int get;
};
LockCommands lock_commands();

// The change time of the file whose state (stat) is `state`, to the
// nanosecond: st_ctim, as POSIX.1-2008 names it, st_ctimespec on macOS.
struct timespec change_time(const struct stat& state);

// Flushes what was written to the file at `fd` down to the disk itself, so
// that it survives a power loss: 0 or the error number. fsync does so on
// Linux; on macOS it stops at the drive's cache, and fcntl(F_FULLFSYNC) goes
// further, where the file system offers it (else fsync is done).
int flush_to_disk(int fd);

// What only some systems can tell about a file: fs_linux.cpp tells it, and
// fs_portable.cpp, which cannot, answers as editors do where they cannot.

// Whether writing over bytes that the file at `fd` holds takes new disk
// room, as on a file system that writes every change to new blocks (btrfs),
// where claiming room for a longer file (claim_room) does not cover it.
// False where the system cannot tell (fs_portable.cpp).
bool overwriting_takes_room(int fd);

// Who besides the owner, by a POSIX access ACL, may write the file or folder
// open at `fd` (any descriptor, O_PATH too): the named users and named
// groups whose entries let write, and the owning group where its entry
// does, each judged with the mask. Read only where the group bits (the
// mask) let write: elsewhere no entry can. 0 with `users` and `groups`
// set; ENODATA for a file without an ACL (the mode bits tell); ENOSYS where
// the system cannot read ACLs (fs_portable.cpp: there the mode bits alone
// are judged); or the error of reading it.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  bool owning_group = false;
};
int acl_writers(int fd, AclWriters& writers);

// Whether the files open at `a` and `b` carry the same extended attributes,
// names and values (a POSIX ACL is one, a security label another). True
// where the file system keeps none (ENOTSUP); false where they cannot be
// read. True wherever the system cannot tell (fs_portable.cpp).
bool same_extended_attributes(int a, int b);

// A read lease on an open file (Linux's fcntl F_SETLEASE, F_RDLCK): the kernel
// grants it only while no process, this one included, has the file open for
// writing, and breaks it when one opens the file so. It tells a file that is
// being written, even by a writer that pauses between writes, which the
// file's size and change time cannot. Released when the object goes away.
// While it is held, SIGIO, the signal by which the kernel tells of a break
// and whose default action would end the process, is ignored.
class ReadLease {
 public:
  // Takes a read lease on the file open for reading (and not writing) at
  // `fd`, which must stay open while the object lives.
  explicit ReadLease(int fd);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // 0 while the lease is held; EAGAIN when a process has the file open for
  // writing; ENOSYS where the system cannot tell: a file of another user
  // (without CAP_LEASE), no regular file, a file system or kernel without
  // leases, and always in fs_portable.cpp.
  int error() const { return error_; }
  // Whether a process has opened the file for writing since the lease was
  // taken. False where none was taken.
  bool broken() const;

 private:
  int fd_ = -1;  // the file's descriptor while the lease is held
  int error_ = ENOSYS;
  // SIGIO's action before the lease, put back after it (by fs_linux.cpp).
  struct sigaction sigio_ {};
};

}  // namespace plim::fs
