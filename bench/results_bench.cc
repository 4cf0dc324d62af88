// Costs of the per-request recording and of what is done once per phase with it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "results/recording.h"
#include "results/records.h"

namespace {

std::vector<int64_t> latencies() {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> spread(13.0, 1.0);  // about 0.4 ms, long tail
  std::vector<int64_t> out(4096);
  for (int64_t& v : out) v = static_cast<int64_t>(spread(rng));
  return out;
}

// One completed request: histogram, interval and status.
void BM_RecordRequest(benchmark::State& state) {
  const auto samples = latencies();
  auto recording = std::make_unique<PhaseRecording>(60);
  size_t i = 0;
  int64_t now = 0;
  for (auto _ : state) {
    const int64_t latency = samples[i++ & 4095];
    now += latency;
    recording->record(latency, now, 200);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(recording->latency.count());
}
BENCHMARK(BM_RecordRequest);

// Adding one worker's recording into the phase's total, once per worker after the phase.
void BM_AddRecording(benchmark::State& state) {
  auto total = std::make_unique<PhaseRecording>(60);
  auto one = std::make_unique<PhaseRecording>(60);
  for (int64_t v : latencies()) one->record(v, v, 200);
  for (auto _ : state) {
    total->add(*one);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AddRecording);

// The phase record line with its histogram, once per phase.
void BM_PhaseLine(benchmark::State& state) {
  PhaseRecord p;
  p.run_id = "00112233445566778899aabbccddeeff";
  p.client = "client";
  p.phase = "PUT";
  for (int64_t v : latencies()) p.histogram.record(v);
  p.interval_counts.assign(60, 12345);
  for (auto _ : state) benchmark::DoNotOptimize(phaseLine(p));
}
BENCHMARK(BM_PhaseLine);

}  // namespace
