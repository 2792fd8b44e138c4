#include "atomic_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim {
namespace {

using test::entries;
using test::exists;
using test::read_file;
using test::ScopedTempDir;
using test::write_file;

// Writes `content` and sets `bits`, as a copy does.
std::function<Status(int)> filler(const std::string& content, mode_t bits = 0640) {
  return [content, bits](int fd) -> Status {
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fchmod(fd, bits) != 0)
      return os_error(errno);
    return {};
  };
}

const NewFileMethod kMethods[] = {NewFileMethod::unnamed, NewFileMethod::renamed,
                                  NewFileMethod::linked, NewFileMethod::by_name};

TEST(CreateWholeFileTest, EveryMethodPlacesTheWholeFile) {
  for (NewFileMethod method : kMethods) {
    SCOPED_TRACE(static_cast<int>(method));
    ScopedTempDir tmp;
    ASSERT_TRUE(create_whole_file(tmp / "new", filler("content\n", 0751), method).ok());
    EXPECT_EQ(read_file(tmp / "new"), "content\n");
    struct stat info {};
    ASSERT_EQ(stat((tmp / "new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"new"}) << "no temporary file is left";
  }
}

TEST(CreateWholeFileTest, NeverReplacesAnythingAndLeavesNoTrace) {
  for (NewFileMethod method : kMethods) {
    SCOPED_TRACE(static_cast<int>(method));
    ScopedTempDir tmp;
    write_file(tmp / "file", "old");
    ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
    const std::set<std::string> before = entries(tmp.path());

    for (const char* name : {"file", "dangling", "dir"}) {
      Status status = create_whole_file(tmp / name, filler("new"), method);
      ASSERT_FALSE(status.ok()) << name;
      EXPECT_EQ(status.error().full(), "File exists (os error 17)") << name;
    }
    // A fill that fails half way, as a copy cut short by a full disk does.
    Status failed_fill = create_whole_file(
        tmp / "other",
        [](int fd) -> Status {
          if (write(fd, "half", 4) != 4)
            return os_error(errno);
          return os_error(EFBIG);
        },
        method);
    EXPECT_EQ(failed_fill.error().full(), "File too large (os error 27)");

    EXPECT_EQ(entries(tmp.path()), before);
    EXPECT_EQ(read_file(tmp / "file"), "old");
    EXPECT_FALSE(exists(tmp / "gone")) << "a dangling link is never written through";
  }
}

TEST(CreateWholeFileTest, NameThatCannotBeAFileFailsAsOpenWould) {
  ScopedTempDir tmp;
  struct Case {
    std::string path;
    const char* error;
  };
  for (const Case& c : {Case{tmp / "new/", "Is a directory (os error 21)"},
                        Case{tmp / ".", "File exists (os error 17)"},
                        Case{tmp / "missing/..", "No such file or directory (os error 2)"},
                        Case{tmp / "missing/t", "No such file or directory (os error 2)"}}) {
    Status status = create_whole_file(c.path, filler("x"));
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_EQ(status.error().full(), c.error) << c.path;
  }
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// Temporary names do not grow with the file's name: a name of the longest
// length a directory entry allows can be written.
TEST(ReplaceFileTest, LongestNamesCanBeReplaced) {
  ScopedTempDir tmp;
  for (std::size_t length : {244u, 250u, 255u}) {
    std::string path = tmp / std::string(length, 'n');
    ASSERT_TRUE(create_whole_file(path, filler("first")).ok()) << length;
    ASSERT_TRUE(replace_file(path, "second").ok()) << length;
    EXPECT_EQ(read_file(path), "second");
  }
  EXPECT_EQ(entries(tmp.path()).size(), 3u);
}

// A named pipe put at the path of a file written in place (here: one with
// another hard link) is never waited on: the save fails at once, refused as
// no regular file once it is open (opened for reading and writing, a pipe
// needs no reader), before the lock, the read or a write.
TEST(ReplaceFileTest, NamedPipeWrittenInPlaceFailsWithoutWaiting) {
  ScopedTempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(link((tmp / "pipe").c_str(), (tmp / "other").c_str()), 0);
  // In a child, so that a save that waits ends by the alarm.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    Status saved = replace_file(tmp / "pipe", "text");
    _exit(!saved.ok() && saved.error().message == "not a regular file" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"other", "pipe"}));
}

// A save in place whose write fails writes the old text back and flushes
// it; where that flush fails too, the old text may not be on the disk, and
// the error says the profile may be damaged. The save runs in a child that
// strace, attached to it, makes fail: the write of the new text (after the
// tail that claims the room, in the portable build) and the flush after it.
TEST(ReplaceFileTest, FailedFlushOfTheOldTextSaysTheProfileMayBeDamaged) {
  if (std::string why = test::why_strace_cannot_trace(); !why.empty())
    GTEST_SKIP() << why;
  ScopedTempDir tmp;
  write_file(tmp / "profile", "old");
  ASSERT_EQ(link((tmp / "profile").c_str(), (tmp / "other").c_str()), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (read(go[0], &byte, 1) != 1)
      _exit(2);
    Status saved = replace_file(tmp / "profile", "a longer text");
    _exit(!saved.ok() && saved.error().message.rfind("the profile may be damaged: ", 0) == 0 ? 0
                                                                                             : 1);
  }
  close(go[0]);
  const std::string nth = test::kLinuxCalls ? "1" : "2";
  const std::string command = "strace -o /dev/null -p " + std::to_string(child) +
                              " -e trace=write,fsync -e inject=write:error=EIO:when=" + nth +
                              " -e inject=fsync:error=EIO:when=" + nth + " &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Goes on once strace is attached.
  const std::string status_path = "/proc/" + std::to_string(child) + "/status";
  for (int tries = 0;
       tries < 500 && read_file(status_path).find("TracerPid:\t0\n") != std::string::npos; ++tries)
    usleep(10000);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace plim
