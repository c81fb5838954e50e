// Decoding of one object with many keys, as a page, a back-end reply or a speech-to-text frame may
// carry it: sorted and ordered values, strict (duplicate keys refused) or not. The time must grow
// linearly with the number of keys.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"

namespace {

std::string many_keys(std::int64_t n) {
  std::string s = "{";
  for (std::int64_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

void BM_StrictObjectKeys(benchmark::State& state) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tulor::json::parse(text, /*reject_duplicates=*/true));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StrictObjectKeys)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

void BM_OrderedObjectKeys(benchmark::State& state, bool strict) {
  const std::string text = many_keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tulor::json::parse_ordered(text, strict));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_OrderedObjectKeys, lenient, false)
    ->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_OrderedObjectKeys, strict, true)
    ->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
