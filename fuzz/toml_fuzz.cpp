// The TOML reader, and the string encoders against it.
#include "fuzz_target.h"
#include "invariants.h"

PLIM_FUZZ_TARGET(plim::fuzz::check_toml)
