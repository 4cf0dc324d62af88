// Per-request costs of the client itself, to keep them far below one request's round trip.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cli/run_parameters.h"
#include "http/answer_reader.h"
#include "http/client.h"
#include "http/request_writer.h"
#include "signing/digest.h"
#include "signing/signature_v2.h"
#include "workers/random.h"
#include "workers/workers.h"

namespace {

// A run with the published example keys against a store on loopback.
void useExampleRun() {
  run_parameters.access_key = "AKIAIOSFODNN7EXAMPLE";
  run_parameters.secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  run_parameters.url_host = "http://127.0.0.1:9000";
}

// Object n's signed PUT of 4 KiB, as a worker builds it.
void buildSignedPut(int64_t n, Request* request) {
  buildRequest("PUT", n, request);
  request->headers.setCanonical("Content-Length", "4096");
  request->headers.setCanonical("Content-Md5", "1B2M2Y8AsgTpgAmY7PhCfg==");
  request->has_body = true;
  request->body_size = 4096;
  setSignature(*request);
}

void BM_SignPut(benchmark::State& state) {
  useExampleRun();
  Request request;
  int64_t n = 0;
  for (auto _ : state) {
    buildSignedPut(++n, &request);
    benchmark::DoNotOptimize(request.headers.get("Authorization").data());
  }
}
BENCHMARK(BM_SignPut);

// The head of a signed PUT as the transport writes it into a connection's buffer.
void BM_WritePutHead(benchmark::State& state) {
  Request request;
  std::string error;
  useExampleRun();
  buildSignedPut(1, &request);
  std::string head;
  for (auto _ : state) {
    writeRequestHead(request, HeadForm{}, &head, &error);
    benchmark::DoNotOptimize(head.data());
  }
}
BENCHMARK(BM_WritePutHead);

// One answer of a store (nginx's headers) read into a Response, its body discarded; on the plain
// path (plain = 1) or by the general parser alone (0).
void BM_ReadAnswer(benchmark::State& state) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 21 Dec 2026 17:00:00 GMT\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: 4096\r\n"
      "Last-Modified: Mon, 21 Dec 2026 16:00:00 GMT\r\nConnection: keep-alive\r\n"
      "ETag: \"6763a4e0-1000\"\r\nAccept-Ranges: bytes\r\n\r\n" +
      std::string(4096, 'o');
  AnswerReader::setPlainPathForTesting(state.range(0) != 0);
  AnswerReader reader;
  Response response;
  for (auto _ : state) {
    reader.start(&response, BodyMode::kCollectUnlessOk, false, false, false);
    benchmark::DoNotOptimize(reader.feed(answer.data(), answer.size()));
  }
  AnswerReader::setPlainPathForTesting(true);
}
BENCHMARK(BM_ReadAnswer)->ArgName("plain")->Arg(1)->Arg(0);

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
