// Placing one rule's file: the steps of Rule::apply, in the order it takes
// them (resolve the source, inspect the target, place a link or a copy), and
// what one run of apply keeps across its rules. A shortcut is the first line
// of the step it speeds up and gives the same result as that step's plain
// way, which follows it.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "error.h"
#include "fs.h"

namespace plim {

// What one run of apply keeps across its rules. Nothing in it describes the
// file system: every rule is placed as it would be alone, from what is there
// when that rule is placed, but for the bound that the run's waits share.
struct ApplyRun {
  // Whether the last link rule found its target missing: a run that places
  // new links tries to create each link before inspecting its target.
  bool placing_links = false;
  // The directories that received a copy, flushed once when the run ends.
  std::set<std::string> copied_into;
  // How long the run may still wait, in all, for sources to hold still.
  std::chrono::milliseconds quiet_wait_left = std::chrono::seconds(fs::kLockWaitSeconds);
};

// Flushes each directory that received a copy during `run` to disk, once,
// so that the copies' names survive a power loss. Nothing for a run that
// copied nothing. A failure loses nothing already placed and is not reported.
void finish_apply_run(ApplyRun& run);

// The source path of a rule and whether it exists.
struct SourcePath {
  std::string path;  // the canonical form of the source text, or the text itself
  bool exists;       // whether querying `path`, following links, succeeds
};

// Resolves a rule's source text: `path` is what realpath gives for `src` (the
// canonical absolute path), or `src` unchanged when realpath fails; `exists`
// is whether stat of `path` succeeds. Cannot fail.
SourcePath resolve_source(const std::string& src);

// What a link rule finds at its target.
enum class LinkTarget {
  placed,   // a symbolic link holding the source path: nothing to do
  present,  // something else that exists when links are followed
  absent,   // nothing, or a link that leads nowhere
  created,  // the shortcut below found it absent and made the link
};

// Inspects the target of a link rule whose source `source` exists: `absent`
// when querying the target (stat, following links) fails, otherwise `placed`
// when reading it as a link gives a text equal to `source` by paths_equal,
// else `present`. In a run placing new links it first tries to create the
// link: `created` when that works, which is what finding it absent and then
// place_link would have done. Cannot fail.
LinkTarget inspect_link_target(const std::string& target, const std::string& source, ApplyRun& run);

// Creates the target parent with its missing ancestors, then a symbolic link
// at `target` holding `source`: 0, or the error number of the step that
// failed (directories made before it stay).
int place_link(const std::string& source, const std::string& target);

// What a copy rule finds at its target.
enum class CopyTarget {
  identical,  // a file (no link) with the source's bytes: nothing to do
  present,    // anything else that exists when links are followed
  absent,     // nothing, or a link that leads nowhere
};

// Inspects the target of a copy rule whose source `source` exists: `absent`
// when querying the target fails; `present` when it is a symbolic link, when
// the source or the target cannot be opened for reading as a regular file,
// or when their bytes differ; else `identical`. Cannot fail.
CopyTarget inspect_copy_target(const std::string& target, const std::string& source);

// Creates the target parent, then a copy of the regular file `source` at
// `target` with its permission bits (less set-user-ID for a copy with another
// owner, less set-group-ID for one with another group, as cp does; and, for
// another user's file, less this run's umask, as cp gives any copy), through
// create_whole_file: it never replaces anything at `target`. The copy keeps
// the source's holes and holds at most the size the source had when it was
// opened. Where no lease can be taken on the source (fs::ReadLease: another
// user's file, the portable build), a source changed within the quiet time
// (200 ms) is copied only once it has held still that long, the waits of
// a run bounded by `run.quiet_wait_left`. Fails with the system error, with
// "the source path is neither a regular file nor a symlink to a regular
// file", with "the source is being written" when a process has the source
// open for writing before the copy or opens it so during the copy (where a
// lease tells), or when it keeps changing past the bound, or with "the
// source changed while it was copied" when the source's size or change time
// differ after the copy; then the copy made is gone, and directories made
// stay. Notes the directory that received the copy in `run`.
Status place_copy(const std::string& source, const std::string& target, ApplyRun& run);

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
