// Comparing copies of files larger than one compare chunk: the chunk grows
// with the source, and the answer must not depend on where chunks end.
#include <fcntl.h>
#include <unistd.h>

#include <string>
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

}  // namespace
}  // namespace plim
