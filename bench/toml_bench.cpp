// Reading speed of a large profile: the TOML reader on the written layout,
// and the profile reader (what list, show and apply read with) on the
// written layout and on the same rules edited by hand.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "profile.h"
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

// The layouts of the profile reader's benchmark.
enum Layout { written, trailing_blank_line, comments_and_blank_lines, key_order, literal_strings };
const char* const layout_names[] = {"written", "trailing blank line", "comments and blank lines",
                                    "another key order", "literal strings"};

// `rules` rules as plim writes them, then edited by hand into `layout`.
std::string profile_in(Layout layout, int rules) {
  std::string text;
  for (int i = 0; i < rules; ++i) {
    std::string name = "rule-" + std::to_string(1000000 + i).substr(1);
    std::string src = "\"~/dotfiles/d" + std::to_string(i / 100) + "/" + name + "\"";
    std::string dst = "\"~/t/d" + std::to_string(i / 100) + "/" + name + "\"";
    std::string mode = "\"link\"";
    if (layout == literal_strings) {
      for (std::string* value : {&src, &dst, &mode}) {
        value->front() = '\'';
        value->back() = '\'';
      }
    }
    if (layout == comments_and_blank_lines)
      text += "\n# " + name + ", by hand\n";
    if (i > 0)
      text += '\n';
    text += "[" + name + "]\n";
    if (layout == key_order)
      text += "mode = " + mode + "\ndst = " + dst + "\nsrc = " + src + "\n";
    else
      text += "src = " + src + "\ndst = " + dst + "\nmode = " + mode + "\n";
  }
  if (layout == trailing_blank_line)
    text += '\n';
  return text;
}

// Arguments: the layout, the number of rules.
void ReadProfile(benchmark::State& state) {
  const auto rules = static_cast<int>(state.range(1));
  const std::string text = profile_in(static_cast<Layout>(state.range(0)), rules);
  state.SetLabel(layout_names[state.range(0)]);
  for (auto _ : state) {
    plim::ProfileView view;
    if (!view.decode(text).ok() || view.size() != static_cast<std::size_t>(rules)) {
      state.SkipWithError("the profile did not read back");
      break;
    }
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ReadProfile)
    ->ArgNames({"layout", "rules"})
    ->ArgsProduct({{written, trailing_blank_line, comments_and_blank_lines, key_order,
                    literal_strings},
                   {10000, 100000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
