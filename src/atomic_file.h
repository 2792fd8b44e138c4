// Replacing a file as a whole: the new content goes to a temporary file beside
// the target, which is renamed over the target only on commit.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace plim {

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
  // and group. Fails with the system error, also when an existing target may
  // not be written by this user; the target is then unchanged and no
  // temporary file is left.
  Status write_and_commit(std::string_view content);

 private:
  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
};

}  // namespace plim
