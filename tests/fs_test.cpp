#include "fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_util.h"

namespace plim::fs {
namespace {

using test::exists;
using test::ScopedTempDir;
using test::write_file;

TEST(FdTest, OwnsOneDescriptorAndCarriesTheOpenError) {
  ScopedTempDir tmp;
  write_file(tmp / "f", "x");
  Fd missing = open_file(tmp / "missing", O_RDONLY);
  EXPECT_FALSE(missing.valid());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(open_file(tmp / std::string("f\0x", 3), O_RDONLY).error(), EINVAL);

  Fd opened = open_file(tmp / "f", O_RDONLY);
  ASSERT_TRUE(opened.valid());
  const int fd = opened.get();
  Fd moved = std::move(opened);
  EXPECT_FALSE(opened.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(moved.get(), fd);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed once, by its owner";
  { Fd scoped = open_file(tmp / "f", O_RDONLY); }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed when it goes out of scope";
}

// The one read loop fills what it is given across short reads (a pipe hands
// over what was written so far), and whole-file reading grows past its first
// guess but never past the largest size.
TEST(ReadTest, FillsAcrossShortReadsAndKeepsToTheLargestSize) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write_all(pipe_fds[1], "abc"), 0);
  ASSERT_EQ(write(pipe_fds[1], "de", 2), 2);
  close(pipe_fds[1]);
  char buffer[8] = {};
  int error = 0;
  std::optional<std::size_t> count = read_up_to(pipe_fds[0], buffer, sizeof buffer, error);
  close(pipe_fds[0]);
  ASSERT_TRUE(count);
  EXPECT_EQ(std::string(buffer, *count), "abcde");

  ScopedTempDir tmp;
  const std::string text(10000, 't');
  write_file(tmp / "f", text);
  struct Case {
    std::size_t largest;
    std::size_t hint;
    int error;
  };
  for (const Case& c : {Case{20000, 0, 0}, Case{20000, 100, 0}, Case{20000, 1 << 20, 0},
                        Case{10000, 10, 0}, Case{9999, 10000, EFBIG}, Case{100, 10, EFBIG}}) {
    Fd file = open_file(tmp / "f", O_RDONLY);
    std::string read;
    EXPECT_EQ(read_all(file.get(), read, c.largest, c.hint), c.error) << c.largest << " " << c.hint;
    if (c.error == 0) {
      EXPECT_EQ(read, text);
    }
  }
}

TEST(LinkTest, ReadsLinksAndSaysWhyNot) {
  ScopedTempDir tmp;
  write_file(tmp / "f", "x");
  const std::string long_content(3000, 'l');
  ASSERT_EQ(symlink(long_content.c_str(), (tmp / "long").c_str()), 0);
  int error = 0;
  EXPECT_EQ(read_link(tmp / "long", error), long_content);
  EXPECT_FALSE(read_link(tmp / "f", error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(read_link(tmp / "missing", error));
  EXPECT_EQ(error, ENOENT);
}

TEST(ReachesWithoutLinksTest, RefusesEveryLinkOnTheWay) {
  ScopedTempDir tmp;
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
  write_file(tmp / "d/f", "x");
  ASSERT_EQ(symlink((tmp / "d").c_str(), (tmp / "ld").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "d/f").c_str(), (tmp / "lf").c_str()), 0);
  const std::optional<std::string> root_path = canonical_path(tmp.path());
  ASSERT_TRUE(root_path);
  const std::string& root = *root_path;
  struct Case {
    std::string path;
    bool reached;
  };
  for (const Case& c : {Case{root + "/d/f", true}, Case{root + "/d", true},
                        Case{root + "/ld/f", false}, Case{root + "/lf", false},
                        Case{root + "/d/missing", false}, Case{"/proc/self/root" + root, false}}) {
    EXPECT_EQ(reaches_without_links(c.path), c.reached) << c.path;
  }
}

TEST(MakeDirectoriesTest, MakesWhatIsMissingAndNothingElse) {
  ScopedTempDir tmp;
  write_file(tmp / "file", "x");
  struct Case {
    std::string path;
    int error;
  };
  for (const Case& c :
       {Case{"", 0}, Case{"/", 0}, Case{tmp.path(), 0}, Case{tmp / "a//b/c/", 0},
        Case{tmp / "a/b/c/d", 0}, Case{tmp / "file", EEXIST}, Case{tmp / "file/sub", ENOTDIR}}) {
    EXPECT_EQ(make_directories(c.path), c.error) << c.path;
  }
  struct stat info {};
  EXPECT_TRUE(stat((tmp / "a/b/c/d").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  EXPECT_FALSE(exists(tmp / "file/sub"));
}

}  // namespace
}  // namespace plim::fs
