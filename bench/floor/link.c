/* Floors for `apply` of link rules: the least system calls that placing the
 * rules takes, on paths given as a plain list, printing plim's lines.
 *
 * Usage: link new LIST      (every target missing)
 *        link placed LIST   (every target already the right link)
 *
 * LIST has one rule a line: name, TAB, the source's canonical path, TAB, the
 * target path. Each rule first proves that its source is there, as a rule
 * must: one openat2() of the source that meets no symbolic link, and a
 * close(). `new` then makes each link with one symlink(); only when that
 * fails with ENOENT it makes the missing directories above the target
 * (mkdir, upward from the nearest existing one) and tries once more; prints
 * "Linkto: [name] > target". `placed` stats each target, reads it with one
 * readlink() and compares the bytes with the source path; prints "Linked:
 * [name]". Anything else is reported on standard error and makes the exit
 * status 1. */
#include "common.h"

#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

/* Whether `path` is there, reached without a symbolic link. */
static int source_there(const char* path) {
  struct open_how how = {.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS};
  long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd < 0)
    return 0;
  close((int)fd);
  return 1;
}

/* Makes the directory path[0, length) and its missing ancestors. */
static int make_directories(char* path, size_t length) {
  char saved = path[length];
  path[length] = '\0';
  int result = mkdir(path, 0777);
  int error = result == 0 ? 0 : errno;
  path[length] = saved;
  if (error == 0 || error == EEXIST)
    return 0;
  if (error != ENOENT)
    return error;
  char* slash = memrchr(path, '/', length);
  if (slash == NULL || slash == path)
    return error;
  int parent = make_directories(path, (size_t)(slash - path));
  if (parent != 0)
    return parent;
  path[length] = '\0';
  result = mkdir(path, 0777);
  error = result == 0 ? 0 : errno;
  path[length] = saved;
  return error == 0 || error == EEXIST ? 0 : error;
}

static int place_new(const struct rule_line* rule) {
  if (symlink(rule->src, rule->dst) == 0)
    return 0;
  int error = errno;
  if (error == ENOENT) {
    char* slash = memrchr(rule->dst, '/', rule->dst_length);
    error = slash != NULL && slash != rule->dst
                ? make_directories(rule->dst, (size_t)(slash - rule->dst))
                : ENOENT;
    if (error == 0)
      error = symlink(rule->src, rule->dst) == 0 ? 0 : errno;
  }
  return error;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "new") != 0 && strcmp(argv[1], "placed") != 0))
    return 2;
  int placed = strcmp(argv[1], "placed") == 0;
  size_t length;
  char* list = read_whole_file(argv[2], &length);
  char* at = list;
  struct rule_line rule;
  char link[PATH_MAX];
  int status = 0;
  while (next_rule(&at, list + length, &rule)) {
    if (!source_there(rule.src)) {
      fprintf(stderr, "Skiped: [%s] source %s not exists\n", rule.name, rule.src);
      status = 1;
      continue;
    }
    if (placed) {
      struct stat info;
      ssize_t n = stat(rule.dst, &info) == 0 ? readlink(rule.dst, link, sizeof link) : -1;
      if (n < 0 || (size_t)n != strlen(rule.src) || memcmp(link, rule.src, (size_t)n) != 0) {
        fprintf(stderr, "Skiped: [%s] target %s exists\n", rule.name, rule.dst);
        status = 1;
        continue;
      }
      out_text("Linked: [");
      out_text(rule.name);
      out_text("]\n");
    } else {
      int error = place_new(&rule);
      if (error != 0) {
        fprintf(stderr, "Skiped: [%s] %s: %s\n", rule.name, rule.dst, strerror(error));
        status = 1;
        continue;
      }
      out_text("Linkto: [");
      out_text(rule.name);
      out_text("] > ");
      out_text(rule.dst);
      out_text("\n");
    }
  }
  out_flush();
  return status;
}
