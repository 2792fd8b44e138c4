// The glue between libFuzzer and one check of invariants.h: a broken property
// is printed and aborts, so that libFuzzer keeps the input as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define PLIM_FUZZ_TARGET(check)                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    std::string_view input(reinterpret_cast<const char*>(data), size);                \
    std::string broken = check(input);                                                \
    if (!broken.empty()) {                                                            \
      std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());                 \
      std::abort();                                                                   \
    }                                                                                 \
    return 0;                                                                         \
  }
