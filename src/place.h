// Placing one rule's file: the steps of Rule::apply, in the order it takes
// them (resolve the source, inspect the target, place a link or a copy), and
// what one run of apply keeps across its rules. A shortcut is the first line
// of the step it speeds up and gives the same result as that step's plain
// way, which follows it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"
#include "fs.h"
#include "walk.h"

namespace plim {

// The source path of a rule and whether it exists.
struct SourcePath {
  std::string path;     // the canonical form of the source text, or the text itself
  bool exists = false;  // whether the walk of the text reached something
};

// A target path as the folder that holds it and its last name there: "."
// for a path of one relative component; "/" and "." for the root; "." and
// "" for the empty path.
struct TargetPlace {
  std::string folder;
  std::string name;
};

// What one run of apply keeps across its rules. Nothing in it describes the
// file system: every rule is placed as it would be alone, from what is there
// when that rule is placed, but for the bound that the run's waits share and
// the folder kept below, which is the folder itself.
struct ApplyRun {
  // Whether the last link rule found its target missing: a run that places
  // new links tries to create each link before inspecting its target.
  bool placing_links = false;
  // Whether the folder reached last received a copy that is not flushed
  // yet: it is flushed when the run goes on to another folder, or ends.
  bool copied_here = false;
  // How long the run may still wait, in all, for sources to hold still.
  std::chrono::milliseconds quiet_wait_left = std::chrono::seconds(fs::kLockWaitSeconds);
  // The folder of the last target and the folders on its way, as walked
  // (reach_target_folder). Most targets share their folder, or its first
  // folders: a rule works through the descriptors that the walks before it
  // reached, which name the folders themselves, so a link put on the way
  // after a walk changes nothing.
  fs::FolderWalks folders;
  // Whether the progress lines go to a terminal, which is shown the names
  // and paths in them escaped (escaped_for_terminal).
  bool out_on_terminal = false;
  // Rooms that each rule fills and the next one reuses, so that placing a
  // rule allocates nothing once they have grown: its source, its target's
  // place, and the text of a link found at the target.
  SourcePath source;
  TargetPlace place;
  std::string link_text;
};

// Sets `place` to the target path `target` as the folder that holds it and
// its last name there (TargetPlace), its rooms reused.
void split_target(std::string_view target, TargetPlace& place);

// Makes `run.folders.folder()` the folder `folder`, reached as
// fs::walk_folder reaches it (a symbolic link on the way is followed only
// where no other user could have put it there or moved it there), from the
// folders that the rules before walked (fs::FolderWalks). With
// `make_missing`, missing folders are made on the way. Fails with
// walk_error for a refused link, and with `make_missing` for any failure;
// without it, a folder that cannot be reached leaves no folder (-1) and is
// no failure (its target is absent).
Status reach_target_folder(const std::string& folder, bool make_missing, ApplyRun& run);

// Flushes the folder that received the run's last copies to disk, through
// its descriptor, so that their names survive a power loss, as the run
// flushed each folder before when it went on to another. Nothing for a run
// that copied nothing. A failure loses nothing already placed and is not
// reported.
void finish_apply_run(ApplyRun& run);

// Resolves a rule's source text `src` into `source`, its room reused, by
// one walk (fs::walk_path, trusting the effective user): `path` is the
// absolute path walked, every link resolved and no ".", ".." or repeated
// "/" left (what realpath gives), or `src` unchanged where the walk reaches
// nothing; `exists`, whether it reaches something (a folder, for a text
// whose last component is empty, "." or ".."). With `file` (a copy's
// source), what it reached is opened there for reading (O_NONBLOCK: a named
// pipe does not wait) from the folder the walk opened, without following a
// link, so that it is the file the walk judged. Fails with walk_error only
// where the walk refuses a link on the way; any other failure of the walk
// is a source that does not exist, and one of the open leaves `file`
// invalid with its error.
Status resolve_source(const std::string& src, SourcePath& source, fs::Fd* file);

// What a link rule finds at its target.
enum class LinkTarget {
  placed,   // a symbolic link holding the source path: nothing to do
  present,  // something else that exists when links are followed
  absent,   // nothing, or a link that leads nowhere
  created,  // the shortcut below found it absent and made the link
};

// Inspects the target `name` in `run.folders.folder()` (-1: absent) of a link
// rule whose source `source` exists: `absent` when querying the target
// (fstatat, following a link there) fails, otherwise `placed` when reading
// it as a link gives a text equal to `source` by paths_equal, else
// `present`. In a run placing new links it first tries to create the link:
// `created` when that works, which is what finding it absent and then
// place_link would have done. Cannot fail.
LinkTarget inspect_link_target(const std::string& name, const std::string& source, ApplyRun& run);

// Reaches `place.folder`, making missing folders (reach_target_folder),
// then makes a symbolic link named `place.name` in it holding `source`.
// Fails with the error of the walk or of symlinkat (folders made stay).
Status place_link(const std::string& source, const TargetPlace& place, ApplyRun& run);

// What a copy rule finds at its target.
enum class CopyTarget {
  identical,  // a file (no link) with the source's bytes: nothing to do
  present,    // anything else that exists when links are followed
  absent,     // nothing, or a link that leads nowhere
};

// Inspects the target `name` in `run.folders.folder()` (-1: absent) of a copy
// rule whose source is open at `source` (invalid: not opened): `absent`
// when querying the target fails; `present` when it is a symbolic link,
// when the source or the target is no regular file open for reading, or
// when their bytes differ; else `identical`. Cannot fail.
CopyTarget inspect_copy_target(const std::string& name, const fs::Fd& source, const ApplyRun& run);

// Reaches `place.folder`, making missing folders (reach_target_folder),
// then makes a copy of the regular file open at `in` named `place.name` in
// it, with the source's permission bits (less set-user-ID for a copy with
// another owner, less set-group-ID for one with another group, as cp does;
// and, for another user's file, less this run's umask, as cp gives any
// copy), through create_whole_file: it never replaces anything there. The
// copy keeps the source's holes and holds at most the size the source had
// when it was opened. Where no lease can be taken on the source
// (fs::ReadLease: another user's file, the portable build), a source
// changed within the quiet time (200 ms) is copied only once it has held
// still that long, the waits of a run bounded by `run.quiet_wait_left`.
// Fails with the error of the walk, with the error that opening the source
// gave (an invalid `in`), with the system error, with "the source path is
// neither a regular file nor a symlink to a regular file", with "the source
// is being written" when a process has the source open for writing before
// the copy or opens it so during the copy (where a lease tells), or when it
// keeps changing past the bound, or with "the source changed while it was
// copied" when the source's size or change time differ after the copy; then
// the copy made is gone, and directories made stay. Notes the directory
// that received the copy in `run`.
Status place_copy(const fs::Fd& in, const TargetPlace& place, ApplyRun& run);

// Whether two paths have the same components, compared byte for byte: an
// absolute path starts with a root component, empty components are dropped,
// "." counts only as the first component of a relative path, ".." is kept.
bool paths_equal(std::string_view a, std::string_view b);

// Whether the files open for reading at `source_fd` and `target_fd` hold the
// same bytes from their current offsets on. Reads both in step, one chunk at a
// time, and stops at the first chunk that differs; a failed read counts as
// different. Meant for regular files: a stream without end never compares.
bool files_identical(int source_fd, int target_fd);

}  // namespace plim
