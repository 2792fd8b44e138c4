/* Floor for `list`: reads a profile file and prints the name of each table
 * header line ("[name]"), one a line, in file order. No TOML is parsed.
 *
 * Usage: list PROFILE_FILE */
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  size_t length;
  char* text = read_whole_file(argv[1], &length);
  char* end = text + length;
  for (char* line = text; line < end;) {
    char* line_end = memchr(line, '\n', (size_t)(end - line));
    if (line_end == NULL)
      line_end = end;
    if (line_end - line >= 2 && line[0] == '[' && line_end[-1] == ']') {
      out_put(line + 1, (size_t)(line_end - line - 2));
      out_put("\n", 1);
    }
    line = line_end + 1;
  }
  out_flush();
  return 0;
}
