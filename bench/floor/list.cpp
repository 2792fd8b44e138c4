// Floor for `list`: reads a profile file and prints the name of each table
// header line ("[name]"), one per line, in file order. No TOML is parsed.
//
// Usage: list PROFILE_FILE
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  const std::string text = floor_bench::read_whole_file(argv[1]);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (end - start >= 2 && text[start] == '[' && text[end - 1] == ']') {
      std::fwrite(text.data() + start + 1, 1, end - start - 2, stdout);
      std::fputc('\n', stdout);
    }
    start = end + 1;
  }
  return 0;
}
