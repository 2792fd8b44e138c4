#include "walk.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

namespace plim::fs {

namespace {

// How many symbolic links a walk follows at most, as many as the kernel.
constexpr int kMostLinks = 40;

// Puts the names of `path` on `pending` so that the first comes off its back
// first; empty names and "." are left out.
void push_names(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".")
      names.emplace_back(name);
    at = slash + 1;
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The content of the symbolic link `name` in the folder open at `folder`,
// whose state (lstat) `judged` was judged before, or nothing with `error`
// set: EAGAIN when the name now holds another link, or the same one renamed
// back (which changes its change time), so that what was read is not what
// was judged; ENOENT for an empty link; or the error of a call.
std::optional<std::string> read_judged_link(int folder, const std::string& name,
                                            const struct stat& judged, int& error) {
  std::string content;
  if (error = read_link(name, content, folder); error != 0)
    return std::nullopt;
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (now.st_dev != judged.st_dev || now.st_ino != judged.st_ino || !same_version(judged, now)) {
    error = EAGAIN;
    return std::nullopt;
  }
  if (content.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  return content;
}

// Whether `user` or root owns what has the state `state`.
bool owned_by(const struct stat& state, uid_t user) {
  return state.st_uid == user || state.st_uid == 0;
}

// The way's state for the folder open at `fd`, whose state is `state`,
// reached by a way that is kept or not (`kept`).
WayState folder_state(int fd, const struct stat& state, uid_t user, bool kept) {
  return {kept, owned_by(state, user), others_may_write(fd, state, user),
          (state.st_mode & S_ISVTX) != 0};
}

// Whether the folder whose way's state is `holder` keeps in place what it
// holds for its user: everything when no one else may write it; in a
// sticky folder that others may write, only what the caller judges they
// could not have moved in.
Walked::Keeps keeps(const WayState& holder) {
  if (!holder.kept || !holder.owned)
    return Walked::Keeps::nothing;
  if (!holder.others_write)
    return Walked::Keeps::everything;
  return holder.sticky ? Walked::Keeps::roots_only : Walked::Keeps::nothing;
}

// One walk of walk_path, over the names of the path in their natural
// order: enter a folder, follow a link, or finish at the last name.
class Walker {
 public:
  Walker(Walked& walked, const WalkTrust& trust) : walked_(walked), trust_(trust) {}

  // Takes every name as a folder to enter, making the missing ones when
  // `make_missing`.
  void walk_folders(bool make_missing) {
    all_folders_ = true;
    make_missing_ = make_missing;
  }

  // Tracks the absolute path walked (Walked::absolute).
  void track_absolute() { absolute_ = &walked_.absolute; }

  int walk(const std::string& path) {
    if (int error = start(!path.empty() && path[0] == '/'); error != 0)
      return error;
    push_names(path, pending_);
    return walk_names(pending_.size());
  }

  // Keeps each folder that the walk leaves, once it has taken some of the
  // path's own names and all that their links led to, on `kept` (at most
  // `most` of them), instead of closing it; see mark().
  void keep_folders(std::vector<FolderWalks::Kept>& kept, std::size_t most) {
    kept_ = &kept;
    most_kept_ = most;
  }

  // Starts from `from`, a folder kept by an earlier walk of a path whose
  // first names were the same, and walks `names` (the path's own names,
  // the first `from.names` of them already taken).
  int resume(FolderWalks::Kept from, const std::vector<std::string>& names) {
    walked_.folder = std::move(from.folder);
    at_ = std::move(from.at);
    links_ = from.links;
    way_ = from.way;
    pending_.assign(names.rbegin(), names.rend() - static_cast<std::ptrdiff_t>(from.names));
    return walk_names(names.size());
  }

  // Hands over the folder walked so far when it is one to keep (mark()):
  // the path's first names that reached it, and its state.
  std::optional<FolderWalks::Kept> take_marked() {
    if (!mark_.valid || !walked_.folder.valid())
      return std::nullopt;
    mark_.valid = false;
    return FolderWalks::Kept{mark_.names, std::move(walked_.folder), std::move(mark_.at),
                             mark_.links, mark_.way};
  }

 private:
  // Walks the names on `pending_`, the path's own names, `total` of them
  // in all.
  int walk_names(std::size_t total) {
    own_total_ = total;
    own_names_ = pending_.size();
    mark();
    while (!pending_.empty()) {
      const bool last = !all_folders_ && pending_.size() == 1;
      taking_own_ = pending_.size() <= own_names_;
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      own_names_ = std::min(own_names_, pending_.size());
      bool finished = false;
      if (int error = take(std::move(name), last, finished); error != 0 || finished)
        return finish(error);
      mark();
    }
    // No name at all ("/", "."): the folder itself.
    walked_.name = ".";
    walked_.found = S_IFDIR;
    return finish(0);
  }

  // What the walk leaves for kept_file.
  int finish(int error) {
    // After a link that the kernel resolved itself, the path walked is the
    // link's content and what followed: where that names another file (a
    // process in another mount namespace), there is no such path.
    if (error == 0 && absolute_ != nullptr && through_kernel_link_) {
      struct stat reached {};
      struct stat named {};
      if (::fstatat(walked_.folder.get(), walked_.name.c_str(), &reached, AT_SYMLINK_NOFOLLOW) !=
              0 ||
          ::lstat(absolute_->c_str(), &named) != 0 || reached.st_dev != named.st_dev ||
          reached.st_ino != named.st_ino)
        absolute_->clear();
    }
    if (error == 0 && trust_.kept_way) {
      walked_.keeps = keeps(way_);
      walked_.at = at_;
    }
    return error;
  }

  // Marks the folder walked so far as one to keep when every name left is
  // the path's own: it is where the walk of the path's first names ends,
  // whatever their links led to.
  void mark() {
    if (kept_ != nullptr && pending_.size() == own_names_)
      mark_ = {true, own_total_ - own_names_, at_, links_ - tries_, way_};
  }

  // Starts again at "/" (absolute) or at the working directory: a way of
  // its own, judged from there.
  int start(bool absolute) {
    at_ = absolute ? "/" : "";
    if (absolute_ != nullptr) {
      if (absolute) {
        absolute_->assign("/");
      } else {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr)
          return errno;
        absolute_->assign(here);
      }
    }
    return enter(open_file(absolute ? "/" : ".", folder_open_flags()), nullptr);
  }

  // Adds the name `name` taken from the folder walked so far to the
  // absolute path walked.
  void track(const std::string& name) {
    if (absolute_ == nullptr)
      return;
    if (name == "..") {
      const std::size_t slash = absolute_->rfind('/');
      absolute_->resize(slash == 0 ? 1 : slash);
    } else {
      if (absolute_->back() != '/')
        *absolute_ += '/';
      *absolute_ += name;
    }
  }

  // Makes the folder just opened, `next`, the one walked from: an entry of
  // the folder walked so far named `name`, or the start of a way (nullptr).
  // The way stays kept where that folder keeps the entry in place (keeps);
  // a walk that trusts only a kept way ends where it is not. The folder
  // left is kept when it is marked (mark()), or else closed.
  int enter(Fd next, const std::string* name) {
    if (mark_.valid && walked_.folder.valid() && kept_->size() < most_kept_)
      kept_->push_back(
          {mark_.names, std::move(walked_.folder), std::move(mark_.at), mark_.links, mark_.way});
    mark_.valid = false;
    walked_.folder = std::move(next);
    if (!walked_.folder.valid())
      return walked_.folder.error();
    if (name != nullptr)
      track(*name);
    // A way that is no longer kept stays so until a new one starts, and
    // nothing on it needs judging.
    const WayState holder = way_;
    if (name != nullptr && !holder.kept)
      return 0;
    struct stat state {};
    if (::fstat(walked_.folder.get(), &state) != 0)
      return errno;
    const WayState here = folder_state(walked_.folder.get(), state, trust_.user, true);
    bool kept = true;
    if (name != nullptr) {
      switch (keeps(holder)) {
        case Walked::Keeps::everything:
          break;
        case Walked::Keeps::roots_only:
          // Moving a folder to another parent needs write access to it.
          kept = here.owned && !here.others_write;
          break;
        case Walked::Keeps::nothing:
          kept = false;
          break;
      }
    }
    way_ = here;
    way_.kept = kept;
    if (kept || !trust_.kept_way)
      return 0;
    walked_.refused_place =
        keeps(holder) == Walked::Keeps::nothing ? place_of(holder_at_) : place_of(at_);
    return EPERM;
  }

  static std::string place_of(const std::string& at) { return at.empty() ? "." : at; }

  // Takes the next name, the last one when `last`: enters it when it is a
  // folder on the way, follows it when it is a link, and otherwise ends the
  // walk there (`finished`).
  int take(std::string name, bool last, bool& finished) {
    holder_at_ = at_;
    // A walk that resolves as realpath does takes a folder followed by ".."
    // by the text, needing no permission to search that folder; a link
    // there is followed, and ".." then leads up from where it led.
    if (absolute_ != nullptr && !last && name != ".." && !pending_.empty() &&
        pending_.back() == "..") {
      struct stat info {};
      if (::fstatat(walked_.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
      if (S_ISDIR(info.st_mode)) {
        pending_.pop_back();
        own_names_ = std::min(own_names_, pending_.size());
        return 0;
      }
    }
    if (!last) {
      Fd next = open_file(name, folder_open_flags() | O_NOFOLLOW, 0, walked_.folder.get());
      if (next.valid()) {
        at_ += name + '/';
        return enter(std::move(next), &name);
      }
      // A link refuses O_NOFOLLOW (ELOOP), or O_DIRECTORY where O_PATH
      // opens the link itself (ENOTDIR); it is looked at below.
      if (next.error() == ENOENT && make_missing_)
        return make_folder(std::move(name));
      if (next.error() != ELOOP && next.error() != ENOTDIR)
        return next.error();
    }
    struct stat info {};
    if (::fstatat(walked_.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      finished = true;
      if (last && errno == ENOENT) {
        walked_.name = std::move(name);
        return 0;
      }
      return errno;
    }
    if (S_ISLNK(info.st_mode))
      return follow(std::move(name), info, last);
    finished = true;
    if (!last)
      return make_missing_ && pending_.empty() ? EEXIST : ENOTDIR;
    if (trust_.kept_way && keeps(way_) == Walked::Keeps::nothing) {
      walked_.refused_place = place_of(at_);
      return EPERM;
    }
    track(name);
    walked_.found = info.st_mode;
    walked_.name = std::move(name);
    return 0;
  }

  // Makes the missing folder `name` in the folder walked so far and takes
  // the name again, to enter what is there now as any folder is entered.
  // Each try counts as a link followed, so that a name made and removed
  // again without end ends the walk (ELOOP).
  // Only a name of the path itself is made, never one that a link's content
  // names: as mkdir, which finds a link leading nowhere taken (EEXIST).
  int make_folder(std::string name) {
    if (!taking_own_)
      return EEXIST;
    if (::mkdirat(walked_.folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return errno;
    ++tries_;
    if (++links_ > kMostLinks)
      return ELOOP;
    put_back(std::move(name));
    return 0;
  }

  // Puts the name just taken back, to be taken again.
  void put_back(std::string name) {
    pending_.push_back(std::move(name));
    if (taking_own_)
      own_names_ = pending_.size();
  }

  // Whether the link whose state is `link`, in the folder walked so far, is
  // one that no other user could have put there or moved there (the rule
  // in walk.h).
  bool safe_link(const struct stat& link) const {
    if (!way_.kept || !owned_by(link, trust_.user))
      return false;
    switch (keeps(way_)) {
      case Walked::Keeps::everything:
        break;
      case Walked::Keeps::roots_only:
        if (link.st_uid != 0)
          return false;
        break;
      case Walked::Keeps::nothing:
        return false;
    }
    return true;
  }

  // Never weaker than the kernel (protected_symlinks): in a sticky folder
  // that all may write, only a link of the follower or of the folder's
  // owner.
  int kernel_refuses(const struct stat& link, bool& refused) const {
    refused = false;
    if (!way_.sticky)
      return 0;
    struct stat holder {};
    if (::fstat(walked_.folder.get(), &holder) != 0)
      return errno;
    const uid_t self = ::geteuid();
    refused =
        (holder.st_mode & S_IWOTH) != 0 && link.st_uid != self && link.st_uid != holder.st_uid;
    return 0;
  }

  // Follows the link `name`, whose state is `link`, the last name of the
  // path when `last`, where no other user could have put it there or moved
  // it there.
  int follow(std::string name, const struct stat& link, bool last) {
    bool kernel_refused = false;
    if (int error = kernel_refuses(link, kernel_refused); error != 0)
      return error;
    if (kernel_refused || !safe_link(link)) {
      walked_.refused_link = at_ + name;
      return EPERM;
    }
    if (++links_ > kMostLinks)
      return ELOOP;
    int error = 0;
    std::optional<std::string> content = read_judged_link(walked_.folder.get(), name, link, error);
    if (error == EAGAIN) {
      // Judged again. Each try counts as a link followed, so that a name
      // swapped without end ends the walk (ELOOP).
      ++tries_;
      put_back(std::move(name));
      return 0;
    }
    if (!content)
      return error;
    // A link whose size is not its content's is no plain link but one the
    // kernel resolves itself (/proc's links to a process's root or working
    // folder, which lead into its mount namespace): a trusted one is
    // followed by the kernel, where it leads to a folder, as the start of a
    // way of its own.
    if (link.st_size == 0 && !last) {
      Fd next = open_file(name, folder_open_flags(), 0, walked_.folder.get());
      if (next.valid()) {
        at_ += name + '/';
        if (absolute_ != nullptr)
          absolute_->assign(*content);
        through_kernel_link_ = true;
        return enter(std::move(next), nullptr);
      }
    }
    if ((*content)[0] == '/') {
      if (int refused = start(true); refused != 0)
        return refused;
    }
    push_names(*content, pending_);
    return 0;
  }

  Walked& walked_;
  const WalkTrust& trust_;
  // The path walked so far, to name what was refused, and the path of the
  // folder that held the name being taken.
  std::string at_;
  std::string holder_at_;
  // The absolute path walked, when tracked, and whether the walk went
  // through a link that the kernel resolved.
  std::string* absolute_ = nullptr;
  bool through_kernel_link_ = false;
  // The judgement of the way to the folder walked so far.
  WayState way_;
  // The names still to walk, the next one at the back.
  std::vector<std::string> pending_;
  // The links followed, with the tries below counted as links; the folders
  // made and the links judged again, which a walk of the same path after
  // this one would not meet again.
  int links_ = 0;
  int tries_ = 0;
  bool all_folders_ = false;
  bool make_missing_ = false;
  // How many names at the front of `pending_` are the walked path's own,
  // not a link's content; whether the name being taken is one of them.
  std::size_t own_names_ = 0;
  bool taking_own_ = true;
  // Where the folders to keep go (keep_folders), the path's own names in
  // all, and the folder walked so far as one to keep.
  std::vector<FolderWalks::Kept>* kept_ = nullptr;
  std::size_t most_kept_ = 0;
  std::size_t own_total_ = 0;
  struct {
    bool valid = false;
    std::size_t names = 0;
    std::string at;
    int links = 0;
    WayState way;
  } mark_;
};

}  // namespace

bool group_of_one(gid_t group, uid_t user) {
  // Asked again for every folder of a walk, and the whole user database is
  // read to answer: the last answer is kept.
  static struct {
    bool known = false;
    gid_t group;
    uid_t user;
    bool alone;
  } last;
  if (last.known && last.group == group && last.user == user)
    return last.alone;
  auto answer = [group, user](bool alone) {
    last = {true, group, user, alone};
    return alone;
  };
  const struct passwd* entry = ::getpwuid(user);
  if (entry == nullptr || entry->pw_gid != group)
    return answer(false);
  const std::string name = entry->pw_name;
  // Every entry with the ID: a group file may hold several (groupadd -o),
  // and each one's members are in the group.
  bool listed = false;
  bool alone = true;
  ::setgrent();
  while (const struct group* each = ::getgrent()) {
    if (each->gr_gid != group)
      continue;
    listed = true;
    for (char* const* member = each->gr_mem; *member != nullptr; ++member) {
      if (name != *member)
        alone = false;
    }
  }
  ::endgrent();
  if (!listed || !alone)
    return answer(false);
  ::setpwent();
  while (const struct passwd* other = ::getpwent()) {
    if (other->pw_gid == group && other->pw_uid != user) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return answer(alone);
}

bool others_may_write(int fd, const struct stat& state, uid_t user) {
  if (!owned_by(state, user))
    return true;
  if ((state.st_mode & S_IWOTH) != 0)
    return true;
  // The group bits are the ACL's mask where it has one: without w there,
  // no entry behind them may write, and nothing is read.
  if ((state.st_mode & S_IWGRP) == 0)
    return false;
  AclWriters writers;
  const int error = acl_writers(fd, writers);
  if (error == ENODATA || error == ENOSYS)
    return !group_of_one(state.st_gid, user);
  if (error != 0)
    return true;
  for (uid_t each : writers.users) {
    if (each != user && each != 0)
      return true;
  }
  for (gid_t each : writers.groups) {
    if (!group_of_one(each, user))
      return true;
  }
  return writers.owning_group && !group_of_one(state.st_gid, user);
}

int walk_path(const std::string& path, Walked& walked) {
  return walk_path(path, walked, WalkTrust{::geteuid()});
}

int walk_path(const std::string& path, Walked& walked, const WalkTrust& trust, bool absolute) {
  walked = Walked{};
  if (!usable_path(path))
    return EINVAL;
  Walker walker(walked, trust);
  if (absolute)
    walker.track_absolute();
  return walker.walk(path);
}

int kept_file(Walked& walked, int file, const WalkTrust& trust) {
  struct stat state {};
  if (::fstat(file, &state) != 0)
    return errno;
  bool kept = owned_by(state, trust.user) && !others_may_write(file, state, trust.user);
  if (walked.keeps == Walked::Keeps::roots_only)
    kept = kept && state.st_uid == 0;
  else if (walked.keeps == Walked::Keeps::nothing)
    kept = false;
  if (kept)
    return 0;
  walked.refused_place = walked.at + walked.name;
  return EPERM;
}

int walk_folder(const std::string& path, Walked& walked, bool make_missing) {
  walked = Walked{};
  if (!usable_path(path))
    return EINVAL;
  const WalkTrust trust{::geteuid()};
  Walker walker(walked, trust);
  walker.walk_folders(make_missing);
  return walker.walk(path);
}

int FolderWalks::walk(const std::string& path, bool make_missing, std::string& refused_link) {
  refused_link.clear();
  // The folder reached last, walked again: nothing to take.
  if (reached_ && path == path_)
    return 0;
  reached_ = false;
  path_.clear();
  if (!usable_path(path))
    return EINVAL;
  if (!started_) {
    started_ = true;
    user_ = ::geteuid();
    // Kept folders stay open: only where the limit leaves ample room.
    struct rlimit limit {};
    most_kept_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 256)
                     ? kMostKeptFolders - 1
                     : 0;
  }
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> names;
  push_names(path, names);
  std::reverse(names.begin(), names.end());
  // The first names this path shares with the last one.
  std::size_t shared = 0;
  if (absolute == absolute_) {
    while (shared < names.size() && shared < names_.size() && names[shared] == names_[shared])
      ++shared;
  } else {
    kept_.clear();
  }
  while (!kept_.empty() && kept_.back().names > shared)
    kept_.pop_back();
  names_ = std::move(names);
  absolute_ = absolute;

  Walked walked;
  const WalkTrust trust{user_};
  Walker walker(walked, trust);
  walker.walk_folders(make_missing);
  walker.keep_folders(kept_, most_kept_);
  int error = 0;
  if (kept_.empty()) {
    error = walker.walk(path);
  } else {
    Kept from = std::move(kept_.back());
    kept_.pop_back();
    error = walker.resume(std::move(from), names_);
  }
  // The folder walked to is kept beyond the bound: it is the one the rule
  // works in.
  if (std::optional<Kept> last = walker.take_marked())
    kept_.push_back(std::move(*last));
  refused_link = std::move(walked.refused_link);
  if (error != 0)
    return error;
  reached_ = true;
  path_ = path;
  return 0;
}

}  // namespace plim::fs
