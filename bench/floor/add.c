/* Floor for `add`: the work a save of the profile must do. Reads the profile
 * file, appends one rule, and replaces the file atomically: a temporary file
 * in the same directory, written whole, fsync, rename over the old file, and
 * fsync of the directory.
 *
 * Usage: add PROFILE_FILE NAME SRC DST */
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 5)
    return 2;
  const char* path = argv[1];
  size_t length;
  char* old = read_whole_file(path, &length);
  out_text("Add [");
  out_text(argv[2]);
  out_text("]\n");

  size_t size = length + strlen(argv[2]) + strlen(argv[3]) + strlen(argv[4]) + 64;
  char* text = malloc(size);
  if (text == NULL)
    return 1;
  memcpy(text, old, length);
  int added = snprintf(text + length, size - length,
                       "%s[%s]\nsrc = \"%s\"\ndst = \"%s\"\nmode = \"link\"\n",
                       length > 0 ? "\n" : "", argv[2], argv[3], argv[4]);
  size_t total = length + (size_t)added;

  char dir[4096];
  const char* slash = strrchr(path, '/');
  if (slash == NULL) {
    strcpy(dir, ".");
  } else {
    snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
  }
  char temp[4200];
  snprintf(temp, sizeof temp, "%s/.floor.tmp-XXXXXX", dir);
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0644) != 0)
    return 1;
  for (size_t done = 0; done < total;) {
    ssize_t n = write(fd, text + done, total - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return 1;
    done += (size_t)n;
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(temp, path) != 0)
    return 1;
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync(dir_fd) != 0)
    return 1;
  close(dir_fd);
  out_flush();
  return 0;
}
