// The profile store: decoding, the encode/decode round trip, and loading and
// saving the same text as a profile file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "invariants.h"

namespace {

std::string check_profile(std::string_view input) {
  if (std::string broken = plim::fuzz::check_profile_text(input); !broken.empty())
    return broken;
  return plim::fuzz::check_profile_file(input);
}

}  // namespace

// Profile::load and save work in the working directory: give them a scratch
// directory of their own. fuzz/run names one in memory (PLIM_FUZZ_SCRATCH),
// so that the flush of every save costs nothing, and removes it afterwards.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* scratch = std::getenv("PLIM_FUZZ_SCRATCH");
  std::string pattern = "/tmp/plim-fuzz-XXXXXX";
  if (scratch == nullptr || *scratch == '\0') {
    if (mkdtemp(pattern.data()) == nullptr)
      pattern.clear();
    scratch = pattern.c_str();
  }
  if (*scratch == '\0' || chdir(scratch) != 0) {
    std::perror("scratch directory");
    std::abort();
  }
  return 0;
}

PLIM_FUZZ_TARGET(check_profile)
