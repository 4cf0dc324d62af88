// Per-request costs of the client itself, to keep them far below one request's round trip.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cli/run_parameters.h"
#include "http/client.h"
#include "signing/digest.h"
#include "signing/signature_v2.h"
#include "workers/random.h"
#include "workers/workers.h"

namespace {

void BM_SignPut(benchmark::State& state) {
  run_parameters.access_key = "AKIAIOSFODNN7EXAMPLE";
  run_parameters.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  run_parameters.url_host = "http://127.0.0.1:9000";
  Request request;
  std::string url;
  std::string error;
  int64_t n = 0;
  for (auto _ : state) {
    objectUrl(++n, &url);
    request.reset("PUT", url, &error);
    request.headers.set("Content-Length", "4096");
    request.headers.set("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==");
    setSignature(request);
    benchmark::DoNotOptimize(request.headers.get("Authorization").data());
  }
}
BENCHMARK(BM_SignPut);

void BM_RandomFill(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::unique_ptr<char[]> buffer(new char[size]);
  for (auto _ : state) {
    randomFill(buffer.get(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RandomFill)->Arg(1 << 20)->Arg(64 << 20);

void BM_Md5(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::string data(size, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(md5(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(1 << 20);

}  // namespace
