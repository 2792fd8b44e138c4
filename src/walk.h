// The walk of a path, one name at a time from folder descriptors, and the
// rule by which it trusts what another user could have changed. Built on
// the descriptor and I/O unit (fs.h); knows nothing of rules or profiles.
//
/// The rule judges the way walked so far, never one folder alone. A
/// symbolic link is followed only where no user but this one and root
/// could have put it there, moved it there, or moved any folder that led
/// to it: the link, its folder and every folder the walk passed through
/// since it started (at the working directory or "/", or at the last
/// absolute link it followed) belong to this user or root, and no one else
/// may write any of them. A sticky folder that others may write keeps in
/// place only what no one else could have moved in: a folder of this user
/// or root that no one else may write, and a link of root's; any other
/// link there, this user's own too, could have come from anywhere. The
/// kernel's rule (protected_symlinks) stays on top. Who may write is
/// everyone the file system lets: the owner, the other bits, and the group
/// bits with every ACL entry behind them (others_may_write).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fs.h"

namespace plim::fs {

// Where a walk of a path (walk_path) ended: the folder holding its last
// name, open only to reach what is in it (folder_open_flags), and that name,
// which is no symbolic link when the walk ended (or names nothing).
struct Walked {
  Fd folder;
  std::string name;
  // The symbolic link, as the path walked to it, at which a walk stopped
  // because another user could have put it there or moved it there.
  std::string refused_link;
  // The folder or file, as the path walked to it, at which a walk that
  // trusts only a way kept by one user (WalkTrust::kept_way) stopped
  // because another user could write it or could have put it there.
  std::string refused_place;
  // The file type and bits (st_mode) of what `name` named when the walk
  // looked; 0 when it named nothing.
  mode_t found = 0;
  // What the folder keeps in place for the trusted user (the way to it
  // included): everything, only root's files (a sticky folder that others
  // may write), or nothing. Set by a walk with WalkTrust::kept_way.
  enum class Keeps { everything, roots_only, nothing } keeps = Keeps::nothing;
  // The path walked to the folder, as the walk names it (kept_way only).
  std::string at;
  // With walk_path's `absolute`: the absolute path walked, every link
  // resolved and no ".", ".." or repeated "/" left (what realpath gives
  // for a path it resolves); "" where no path names what the walk
  // reached (a link that the kernel resolves into another process's mount
  // namespace led there).
  std::string absolute;
};

// Whom a walk trusts: besides root, `user`; and whether every folder on
// the way must keep its entries in place for them too.
struct WalkTrust {
  uid_t user;
  // Every folder walked through, the first one included, must be one that
  // no user but `user` and root could have changed, all the way (the rule
  // above), so that no other user could have written or placed any of
  // them. The file at the end is judged on its descriptor (kept_file).
  bool kept_way = false;
};

// Whether the group `group` holds `user` alone: it is the user's primary
// group (a user private group, as Fedora and Debian make one per user),
// no entry of the group file with its ID lists a member but the user (every
// entry is read, not only the first), and it is no other user's primary
// group. False where the user database does not know the user or the group.
bool group_of_one(gid_t group, uid_t user);

// Whether a user other than `user` and root may write the file or folder
// open at `fd` whose state (fstat) is `state`: it belongs to another user
// (who may change its bits), others may write it, or the group bits let
// write and a group or user behind them is another: the owning group, or a
// named user or group of its ACL (fs::acl_writers), where a group that holds
// `user` alone (group_of_one) is no other. An ACL that cannot be read counts
// as another writer. In a folder, that user may add entries (a hard link to
// another file among them) even where it is sticky.
bool others_may_write(int fd, const struct stat& state, uid_t user);

/// Walks `path` one name at a time, each folder opened from the one before
/// without following a link (O_NOFOLLOW), as the kernel would resolve it
/// (".." after a link from the link's target), following a symbolic link
/// only as the rule above allows. A relative path starts at the working
/// directory, an absolute one at "/". Every later step goes through
/// `walked.folder` (openat, renameat), so that a link put on the path after
/// the walk changes nothing. With `absolute`, `walked.absolute` is set,
/// and the walk resolves as realpath does: a folder followed by ".." is
/// taken by the text, without permission to search it.
/// 0, or the error number: EPERM with `refused_link` set for a refused link,
/// or with `refused_place` set for a place that `trust.kept_way` refuses,
/// ELOOP after 40 links, ENOENT or ENOTDIR when a folder on the way is
/// missing or no folder, or the error of a step.
int walk_path(const std::string& path, Walked& walked, const WalkTrust& trust,
              bool absolute = false);

// walk_path trusting the effective user alone (and root).
int walk_path(const std::string& path, Walked& walked);

// Whether the file open at `file`, which was opened as `walked.name` from
// `walked.folder` after a walk with WalkTrust::kept_way, is kept for
// `trust` as the walk judged its way: it belongs to `trust.user` or root,
// no one else may write it (others_may_write), and its folder keeps it in
// place. Judged on the descriptor, so that a file made or swapped in after
// the walk looked is judged itself. 0, EPERM with `walked.refused_place`
// naming the file, or the error of fstat.
int kept_file(Walked& walked, int file, const WalkTrust& trust);

/// walk_path of the folder `path`, trusting the effective user alone (and
/// root): every name is a folder to enter, and `walked.name` is "." at the
/// end. With `make_missing`, a missing folder is made (mkdirat, 0777 less
/// the umask) in the folder walked so far and then entered as the walk
/// enters any, so that no link put on the way steers where it is made.
/// The same failures as walk_path; with `make_missing`, the error of
/// making a folder, and EEXIST when the last name is no folder.
int walk_folder(const std::string& path, Walked& walked, bool make_missing);

// How many folders a FolderWalks keeps at most: as deep as the folders of
// most targets (/home/user/.config/app/sub) and far below any usual limit
// of open files.
inline constexpr std::size_t kMostKeptFolders = 8;

// What a walk knows of the way to the folder it is in: whether no other
// user could have changed it, and, for the folder itself, whether it
// belongs to the trusted user or root, whether another user may write it,
// and whether it is sticky.
struct WayState {
  bool kept = true;
  bool owned = false;
  bool others_write = true;
  bool sticky = false;
};

/// walk_folder for a run that reaches many folders whose paths share their
/// first names (the targets under a home directory): the folders its walks
/// entered are kept, and a walk starts from the deepest one that the same
/// first names of a path reached before (names compared as text, empty
/// names and "." left out), with the state that walk had there (the links
/// followed and the judgement of the way), where walk_folder starts from
/// "/" or the working directory. Each folder is held by its descriptor,
/// which names the folder itself, so that a link put on the way after it
/// was walked changes nothing, as within one walk: the result is
/// walk_folder's for the path as it was when those folders were entered.
/// A folder removed since stays removed (ENOENT). Up to kMostKeptFolders
/// folders are kept where the limit of open files leaves ample room, and
/// only the one reached last where it does not.
class FolderWalks {
 public:
  /// walk_folder(path, walked, make_missing), where the folder reached is
  /// kept here (folder()) rather than handed over, and `refused_link` is
  /// set as walked.refused_link would be. The same failures.
  int walk(const std::string& path, bool make_missing, std::string& refused_link);
  /// The folder that the last walk reached, open as walk_folder opens it;
  /// -1 when the last walk failed.
  int folder() const { return reached_ ? kept_.back().folder.get() : -1; }
  /// The path of the last walk when it reached its folder, "" otherwise.
  const std::string& path() const { return path_; }

  /// A folder that a walk entered once it had taken the first `names` names
  /// of its path and all that their links led to: the path walked so far as
  /// the walk names it (`at`), the links followed on the way (not the
  /// folders made, which the next walk finds made), and the way's state.
  struct Kept {
    std::size_t names;
    Fd folder;
    std::string at;
    int links;
    WayState way;
  };

 private:
  bool started_ = false;
  uid_t user_ = 0;
  std::size_t most_kept_ = 0;
  bool absolute_ = false;
  // The names of the last walk's path, and the folders it entered, by the
  // count of names taken, the folder it reached last.
  std::vector<std::string> names_;
  std::vector<Kept> kept_;
  bool reached_ = false;
  std::string path_;
};

}  // namespace plim::fs
