// Serving the largest page asset, against decoding its stored stream in one call into a
// buffer of the file's size, which is as fast as serving can be. Not a test: run
//   build/tests/assets_bench
// and read the ratios at the end (the goal is at most 1.2 for serving).

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace {

// The entry whose file is the largest: the page script.
const nim::AssetEntry& largest() {
  static const nim::AssetEntry* entry = [] {
    const nim::AssetEntry* best = nullptr;
    std::size_t best_size = 0;
    for (const nim::AssetEntry& e : nim::embedded_assets().entries) {
      const std::size_t size = nim::lookup_asset(nim::embedded_assets(), e.key)->size();
      if (size > best_size) best = &e, best_size = size;
    }
    return best;
  }();
  return *entry;
}

void OneShotDecode(benchmark::State& state) {
  const nim::AssetEntry& e = largest();
  const std::size_t size = nim::lookup_asset(nim::embedded_assets(), e.key)->size();
  for (auto _ : state) {
    std::vector<std::uint8_t> out(size);
    std::size_t decoded = out.size();
    const auto r = BrotliDecoderDecompress(e.stored.size(), reinterpret_cast<const std::uint8_t*>(e.stored.data()),
                                           &decoded, out.data());
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) state.SkipWithError("the stream did not decode");
    benchmark::DoNotOptimize(out.data());
  }
}

void LookupAsset(benchmark::State& state) {
  const nim::AssetEntry& e = largest();
  for (auto _ : state) {
    auto file = nim::lookup_asset(nim::embedded_assets(), e.key);
    if (!file) state.SkipWithError("no file");
    benchmark::DoNotOptimize(file->data());
  }
}

void ServePageRequest(benchmark::State& state) {
  const std::string url = std::string(nim::kPageOrigin) + std::string(largest().key);
  for (auto _ : state) {
    nim::PageResponse r = nim::serve_page_request(nim::embedded_assets(), url);
    if (r.body.empty()) state.SkipWithError("no body");
    benchmark::DoNotOptimize(r.body.data());
  }
}

BENCHMARK(OneShotDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookupAsset)->Unit(benchmark::kMicrosecond);
BENCHMARK(ServePageRequest)->Unit(benchmark::kMicrosecond);

// The console report, and the median of each benchmark kept for the ratios.
class Medians : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> median;
};

}  // namespace

int main(int argc, char** argv) {
  // Medians of 10 repetitions unless asked otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string(a).rfind("--benchmark_repetitions", 0) == 0;
      }))
    args.push_back(repetitions.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("largest asset: %s, %zu stored bytes\n", std::string(largest().key).c_str(), largest().stored.size());
  Medians reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double base = reporter.median["OneShotDecode"];
  if (base > 0)
    for (const char* name : {"LookupAsset", "ServePageRequest"})
      if (reporter.median.count(name))
        std::printf("%s median / one-shot median: %.2f\n", name, reporter.median[name] / base);
  return 0;
}
