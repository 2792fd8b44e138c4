// Comparing copies of files larger than one compare chunk: the chunk grows
// with the source, and the answer must not depend on where chunks end.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "place.h"
#include "test_util.h"

namespace plim {
namespace {

using test::ScopedTempDir;
using test::write_file;

TEST(FilesIdenticalLargeTest, AnswerHoldsAcrossChunkBoundaries) {
  ScopedTempDir tmp;
  const std::size_t kib = 1024;
  // Sizes below, at and above the largest chunk, and not a whole number of
  // pages; differences at the first and last byte and at a chunk boundary.
  for (std::size_t size : {5 * kib + 3, 256 * kib, 256 * kib + 1, 1024 * kib + 4095}) {
    std::string base(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      base[i] = static_cast<char>((i * 131) % 251);
    struct Case {
      std::string label;
      std::string other;
      bool identical;
    };
    std::vector<Case> cases{{"same", base, true},
                            {"one byte shorter", base.substr(0, size - 1), false},
                            {"one byte longer", base + "x", false}};
    for (std::size_t at : {std::size_t{0}, size - 1, size / 2, std::min(size - 1, 256 * kib)}) {
      std::string changed = base;
      changed[at] = static_cast<char>(changed[at] ^ 1);
      cases.push_back({"byte " + std::to_string(at) + " differs", changed, false});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(size) + ": " + c.label);
      write_file(tmp / "source", base);
      write_file(tmp / "target", c.other);
      int source = open((tmp / "source").c_str(), O_RDONLY);
      int target = open((tmp / "target").c_str(), O_RDONLY);
      ASSERT_GE(source, 0);
      ASSERT_GE(target, 0);
      EXPECT_EQ(files_identical(source, target), c.identical);
      // The other way round, the chunk follows the other file's size.
      ASSERT_EQ(lseek(source, 0, SEEK_SET), 0);
      ASSERT_EQ(lseek(target, 0, SEEK_SET), 0);
      EXPECT_EQ(files_identical(target, source), c.identical);
      close(source);
      close(target);
    }
  }
}

// Writes `content` to a new file at `path`, leaving each run of zeros of
// `zero_runs` as a hole or writing it, as `rng` picks: the same bytes with
// another map of holes.
void write_sparse(const std::string& path, const std::string& content,
                  const std::vector<std::pair<std::size_t, std::size_t>>& zero_runs,
                  std::mt19937& rng) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
  std::size_t at = 0;
  auto write_up_to = [&](std::size_t end) {
    if (end > at) {
      ASSERT_EQ(pwrite(fd, content.data() + at, end - at, static_cast<off_t>(at)),
                static_cast<ssize_t>(end - at));
    }
  };
  for (const auto& [start, length] : zero_runs) {
    if (rng() % 2 == 0)
      continue;  // written as data with what follows
    write_up_to(start);
    at = start + length;
  }
  write_up_to(content.size());
  close(fd);
}

// The comparison that reads holes without reading their zeros gives the
// answer of reading both files whole, over generated pairs: the same bytes
// with other maps of holes, and one byte changed, in data or in a hole.
TEST(FilesIdenticalLargeTest, FilesWithHolesCompareAsTheirBytes) {
  ScopedTempDir tmp;
  std::mt19937 rng(35);
  int identical = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::size_t size = (std::size_t{1} << 20) + rng() % (std::size_t{2} << 20);
    std::string content(size, '\0');
    std::vector<std::pair<std::size_t, std::size_t>> zero_runs;
    for (std::size_t at = 0; at < size;) {
      const std::size_t length = std::min<std::size_t>(size - at, 1 + rng() % (300 * 1024));
      if (rng() % 2 == 0) {
        zero_runs.emplace_back(at, length);
      } else {
        for (std::size_t i = at; i < at + length; ++i)
          content[i] = static_cast<char>(1 + rng() % 255);
      }
      at += length;
    }
    std::string other = content;
    if (rng() % 2 == 0) {
      const std::size_t at = rng() % size;
      other[at] = static_cast<char>(other[at] ^ static_cast<char>(1 + rng() % 255));
    }
    write_sparse(tmp / "source", content, zero_runs, rng);
    write_sparse(tmp / "target", other, other == content ? zero_runs : decltype(zero_runs){}, rng);
    const bool expected = test::read_file(tmp / "source") == test::read_file(tmp / "target");
    identical += expected ? 1 : 0;
    const int source = open((tmp / "source").c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open((tmp / "target").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    EXPECT_EQ(files_identical(source, target), expected);
    close(source);
    close(target);
  }
  EXPECT_GT(identical, 0);
  EXPECT_LT(identical, 60);
}

}  // namespace
}  // namespace plim
