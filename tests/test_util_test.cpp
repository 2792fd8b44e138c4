// The set-up helpers of the tests: a set-up that fails says where and why,
// so that a full disk or a missing folder is told apart from a fault of plim.
#include "test_util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace plim {
namespace {

// Sets TMPDIR for one test and restores it afterwards.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR"))
      old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  TmpdirScope(const TmpdirScope&) = delete;
  TmpdirScope& operator=(const TmpdirScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// The message of what `make` throws, or "" when it throws nothing.
template <typename Make>
std::string thrown(Make&& make) {
  try {
    make();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(TestUtilTest, FailedSetUpNamesThePathAndTheReason) {
  test::ScopedTempDir tmp;
  const std::string missing = tmp / "missing/dir";

  EXPECT_TRUE(test::os_ok(mkdir((tmp / "made").c_str(), 0755), "mkdir"));
  testing::AssertionResult result = test::os_ok(mkdir(missing.c_str(), 0755), "mkdir " + missing);
  EXPECT_FALSE(result);
  EXPECT_EQ(std::string(result.message()), "mkdir " + missing + ": No such file or directory");

  // A disk that is full shows only when the written bytes are flushed.
  EXPECT_FATAL_FAILURE(test::write_file("/dev/full", "x"),
                       "cannot write /dev/full: No space left on device");
  EXPECT_FATAL_FAILURE(test::write_file("/nonexistent-plim-folder/f", "x"),
                       "cannot write /nonexistent-plim-folder/f: No such file or directory");
  EXPECT_NONFATAL_FAILURE(test::read_file("/nonexistent-plim-folder/f"),
                          "cannot read /nonexistent-plim-folder/f: No such file or directory");

  EXPECT_EQ(thrown([&] { test::ScopedChdir here(missing); }),
            "chdir " + missing + ": No such file or directory");
  TmpdirScope tmpdir(missing);
  EXPECT_EQ(thrown([] { test::ScopedTempDir other; }),
            "mkdtemp " + missing + "/plim-test-XXXXXX: No such file or directory");
}

}  // namespace
}  // namespace plim
