// Floor for `add`: the work a save of the profile must do. Reads the profile
// file, appends one rule, and replaces the file atomically: a temporary file
// in the same directory, written whole, fsync, rename over the old file, and
// fsync of the directory.
//
// Usage: add PROFILE_FILE NAME SRC DST
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 5)
    return 2;
  const std::string path = argv[1];
  std::string text = floor_bench::read_whole_file(path.c_str());
  floor_bench::put(std::string("Add [") + argv[2] + "]\n");
  if (!text.empty())
    text += '\n';
  text += std::string("[") + argv[2] + "]\nsrc = \"" + argv[3] + "\"\ndst = \"" + argv[4] +
          "\"\nmode = \"link\"\n";

  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string temp = dir + "/.floor.tmp-XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0644) != 0)
    return 1;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return 1;
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0)
    return 1;
  if (rename(temp.c_str(), path.c_str()) != 0)
    return 1;
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync(dir_fd) != 0)
    return 1;
  close(dir_fd);
  return 0;
}
