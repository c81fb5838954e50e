// Serving from the embedded table: the index lookup alone, and a full request (lookup, brotli
// decompression, content type, page policy) for the largest file and for a page.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "assets/asset_table.hpp"
#include "assets/phf.hpp"

using namespace tulor::assets;

namespace {

std::string largest_path() {
  const auto& t = kEmbeddedAssetTable;
  std::size_t best = 0;
  for (std::size_t i = 1; i < t.entry_count; ++i)
    if (t.entries[i].original_size > t.entries[best].original_size) best = i;
  const auto& e = t.entries[best];
  return std::string(reinterpret_cast<const char*>(t.blob) + e.path_offset, e.path_size);
}

void BM_IndexLookup(benchmark::State& state) {
  const auto& t = kEmbeddedAssetTable;
  const std::string path = "/index.html";
  for (auto _ : state) benchmark::DoNotOptimize(phf_slot(path, t.key, t.disps, t.disp_count, t.entry_count));
}
BENCHMARK(BM_IndexLookup);

void BM_ServeLargest(benchmark::State& state) {
  const std::string path = largest_path();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = serve(path);
    bytes += a->body.size();
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargest);

void BM_ServePage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(serve("/home.html"));
}
BENCHMARK(BM_ServePage);

}  // namespace

BENCHMARK_MAIN();
