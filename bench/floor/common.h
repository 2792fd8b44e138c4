// Helpers shared by the floor programs: the least code that reads a file whole
// and writes buffered output, so that each floor times only its own work.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace floor_bench {

// The whole file at `path`; ends the process when it cannot be read.
inline std::string read_whole_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    std::perror(path);
    std::exit(1);
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t length = 0;
  for (;;) {
    if (length == text.size())
      text.resize(text.size() + 4096);
    ssize_t n = read(fd, &text[length], text.size() - length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      std::perror(path);
      std::exit(1);
    }
    if (n == 0)
      break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  close(fd);
  return text;
}

inline void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace floor_bench
