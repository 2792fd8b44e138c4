// Reading speed of the TOML reader on a large profile in the written layout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "toml.h"

namespace {

constexpr int rule_count = 10000;
// The profile is padded to about this size.
constexpr std::size_t profile_size = 1 << 20;

std::string rule_name(int i) {
  return "rule" + std::to_string(100000 + i).substr(1);
}

std::string rule_text(const std::string& name, const std::string& padding) {
  return "[" + name + "]\nsrc = \"~/dotfiles/" + padding + name + "\"\ndst = \"~/." + padding +
         name + "\"\nmode = \"link\"\n\n";
}

// 10,000 rules like those a profile holds, their paths lengthened by a
// directory so that the whole text is about profile_size bytes.
std::string generated_profile() {
  std::size_t bare = rule_text(rule_name(0), "").size();
  std::size_t per_rule = profile_size / rule_count;
  std::size_t padding_length = per_rule > bare + 2 ? (per_rule - bare) / 2 : 1;
  std::string padding = std::string(padding_length - 1, 'd') + "/";
  std::string text;
  text.reserve(profile_size + profile_size / 8);
  for (int i = 0; i < rule_count; ++i)
    text += rule_text(rule_name(i), padding);
  return text;
}

void ParseProfileOf10000Rules(benchmark::State& state) {
  const std::string text = generated_profile();
  for (auto _ : state) {
    plim::Result<plim::toml::Table> document = plim::toml::parse(text);
    if (!document.ok() || document->size() != rule_count) {
      state.SkipWithError("the generated profile did not read back");
      break;
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ParseProfileOf10000Rules)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
