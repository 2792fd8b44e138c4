// Floor for `apply` of link rules: the system calls that placing a link rule
// needs, on paths given as a plain list, printing the same progress lines.
//
// Usage: apply_link LIST
// LIST has one rule per line: name, TAB, source, TAB, target (paths already
// expanded). For each rule: the canonical source path (realpath), stat of the
// source and of the target; a present target is read as a link and compared
// byte for byte ("Linked: [name]"); a missing one gets its parent directory
// (created upward only when missing) and the link ("Linkto: [name] > dst").
#include <climits>

#include "common.h"

namespace {

// Creates the directory `path` and its missing ancestors; an existing one is
// no failure (a file in the way shows when the link is made).
int make_directories(std::string& path, std::size_t length) {
  path[length] = '\0';
  int result = mkdir(path.c_str(), 0777);
  int error = errno;
  path[length] = '/';
  if (result == 0 || error == EEXIST)
    return 0;
  if (error != ENOENT)
    return error;
  std::size_t slash = path.rfind('/', length - 1);
  if (slash == std::string::npos || slash == 0)
    return error;
  if (int parent = make_directories(path, slash); parent != 0)
    return parent;
  path[length] = '\0';
  result = mkdir(path.c_str(), 0777);
  error = errno;
  path[length] = '/';
  return result == 0 || error == EEXIST ? 0 : error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  const std::string list = floor_bench::read_whole_file(argv[1]);
  int status = 0;
  char link[PATH_MAX];
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos)
      end = list.size();
    std::size_t tab1 = list.find('\t', start);
    std::size_t tab2 = list.find('\t', tab1 + 1);
    std::string name = list.substr(start, tab1 - start);
    std::string src = list.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string dst = list.substr(tab2 + 1, end - tab2 - 1);
    start = end + 1;

    char* resolved = realpath(src.c_str(), nullptr);
    std::string source = resolved != nullptr ? resolved : src;
    std::free(resolved);
    struct stat info {};
    if (stat(source.c_str(), &info) != 0) {
      std::fprintf(stderr, "Skiped: [%s] source %s not exists\n", name.c_str(), src.c_str());
      status = 1;
      continue;
    }
    if (stat(dst.c_str(), &info) == 0) {
      ssize_t length = readlink(dst.c_str(), link, sizeof link);
      if (length < 0 ||
          source.compare(0, std::string::npos, link, static_cast<std::size_t>(length)) != 0) {
        std::fprintf(stderr, "Skiped: [%s] target %s exists\n", name.c_str(), dst.c_str());
        status = 1;
        continue;
      }
      floor_bench::put("Linked: [" + name + "]\n");
      continue;
    }
    std::size_t slash = dst.rfind('/');
    int error = slash != std::string::npos && slash > 0 ? make_directories(dst, slash) : 0;
    if (error == 0 && symlink(source.c_str(), dst.c_str()) != 0)
      error = errno;
    if (error != 0) {
      std::fprintf(stderr, "Skiped: [%s] %s: %s\n", name.c_str(), dst.c_str(), strerror(error));
      status = 1;
      continue;
    }
    floor_bench::put("Linkto: [" + name + "] > " + dst + "\n");
  }
  return status;
}
