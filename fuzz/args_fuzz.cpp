// The command line: the input, split at NUL bytes, is the argument vector.
#include "fuzz_target.h"
#include "invariants.h"

PLIM_FUZZ_TARGET(plim::fuzz::check_command_line)
