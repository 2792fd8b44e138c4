/* Helpers shared by the floor programs: the least code that reads a file
 * whole and writes buffered output, so that each floor times only the system
 * calls of its own work. The floors are C, linked statically: no dynamic
 * loader and no C++ runtime start before main. */
#ifndef FLOOR_COMMON_H
#define FLOOR_COMMON_H

#define _GNU_SOURCE /* memrchr, mkostemp */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The whole file at `path` (with a terminating zero byte after it) and its
 * length in *length; ends the process when it cannot be read. One open, one
 * fstat, reads until the end, one close. */
static inline char* read_whole_file(const char* path, size_t* length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    perror(path);
    exit(1);
  }
  size_t capacity = (size_t)info.st_size + 1;
  char* text = malloc(capacity);
  size_t done = 0;
  for (;;) {
    if (text == NULL) {
      perror("malloc");
      exit(1);
    }
    ssize_t n = read(fd, text + done, capacity - 1 - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      perror(path);
      exit(1);
    }
    if (n == 0)
      break;
    done += (size_t)n;
    if (done == capacity - 1) {
      capacity *= 2;
      text = realloc(text, capacity);
    }
  }
  close(fd);
  text[done] = '\0';
  *length = done;
  return text;
}

/* Standard output through one buffer, written when full and at the end. */
static char out_buffer[1 << 16];
static size_t out_used;

static inline void out_flush(void) {
  size_t done = 0;
  while (done < out_used) {
    ssize_t n = write(1, out_buffer + done, out_used - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      exit(1);
    done += (size_t)n;
  }
  out_used = 0;
}

static inline void out_put(const char* data, size_t length) {
  while (length > 0) {
    if (out_used == sizeof out_buffer)
      out_flush();
    size_t room = sizeof out_buffer - out_used;
    size_t part = length < room ? length : room;
    memcpy(out_buffer + out_used, data, part);
    out_used += part;
    data += part;
    length -= part;
  }
}

static inline void out_text(const char* text) {
  out_put(text, strlen(text));
}

/* One line of a rule list: name, TAB, source, TAB, target. Splits the line at
 * *at in place (zero bytes for the tabs and the line feed) and moves *at to
 * the next line; returns 0 at the end of the list. */
struct rule_line {
  const char* name;
  const char* src;
  char* dst;
  size_t dst_length;
};

static inline int next_rule(char** at, char* end, struct rule_line* rule) {
  if (*at >= end)
    return 0;
  char* line = *at;
  char* line_end = memchr(line, '\n', (size_t)(end - line));
  if (line_end == NULL)
    line_end = end;
  *line_end = '\0';
  *at = line_end + 1;
  char* tab1 = strchr(line, '\t');
  char* tab2 = tab1 != NULL ? strchr(tab1 + 1, '\t') : NULL;
  if (tab2 == NULL) {
    fprintf(stderr, "bad rule line: %s\n", line);
    exit(2);
  }
  *tab1 = '\0';
  *tab2 = '\0';
  rule->name = line;
  rule->src = tab1 + 1;
  rule->dst = tab2 + 1;
  rule->dst_length = (size_t)(line_end - rule->dst);
  return 1;
}

#endif
