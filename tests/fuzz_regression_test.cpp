// Replays the inputs kept from fuzzing (fuzz/regressions/TARGET/*) and the
// fuzz seeds through the same properties the fuzz targets check, so that a
// fixed finding stays fixed in the normal test build.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/invariants.h"
#include "test_util.h"

namespace plim {
namespace {

std::string fuzz_dir() {
  return std::string(PLIM_TEST_DATA) + "/../../fuzz";
}

// The files kept for `target`, in name order.
std::vector<std::string> kept_inputs(const std::string& target) {
  std::vector<std::string> paths;
  for (const char* kind : {"regressions", "seeds"}) {
    std::error_code missing;
    for (const auto& entry :
         std::filesystem::directory_iterator(fuzz_dir() + "/" + kind + "/" + target, missing)) {
      if (entry.is_regular_file() && entry.path().filename() != "README.md")
        paths.push_back(entry.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Runs `check` on every kept input of `target`; returns how many there were.
template <typename Check>
std::size_t replay(const std::string& target, Check check) {
  std::vector<std::string> paths = kept_inputs(target);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(check(test::read_file(path)), "");
  }
  return paths.size();
}

TEST(FuzzRegressionTest, CommandLine) {
  EXPECT_GT(replay("args", fuzz::check_command_line), 0U);
}

TEST(FuzzRegressionTest, TomlReader) {
  replay("toml", fuzz::check_toml);
  // The reader's conformance corpus seeds this target.
  for (const char* kind : {"valid", "invalid"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::string(PLIM_TEST_DATA) + "/toml-test/" + kind)) {
      if (entry.path().extension() != ".toml")
        continue;
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(fuzz::check_toml(test::read_file(entry.path().string())), "");
    }
  }
}

TEST(FuzzRegressionTest, ProfileStore) {
  test::ScopedTempDir scratch;
  test::ScopedChdir in_scratch(scratch.path());
  EXPECT_GT(replay("profile",
                   [](const std::string& input) {
                     std::string broken = fuzz::check_profile_text(input);
                     return broken.empty() ? fuzz::check_profile_file(input) : broken;
                   }),
            0U);
}

}  // namespace
}  // namespace plim
