// Merging the results of several clients: sums, windows, skew and the printed lines.
#include "merge/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "merge/report_lines.h"
#include "synthetic.h"

namespace {

using synthetic::Client;

std::vector<ResultsRun> read(const std::vector<Client>& clients) {
  std::vector<ResultsRun> runs;
  for (const Client& c : clients) {
    std::istringstream in(synthetic::resultsText(c));
    ResultsReading r = readResults(in, c.name + ".jsonl");
    EXPECT_EQ(r.error, "");
    for (ResultsRun& run : r.runs) runs.push_back(std::move(run));
  }
  return runs;
}

TEST(Merge, TwoClientsGiveTheUnionTheCommonWindowAndTheSkew) {
  // a: 10.0 s from 0 at 100/s; b: 10.0 s from 0.5 s at 200/s, every request 30 ms.
  const auto runs = read({{.name = "a"},
                          {.name = "b",
                           .offset_ms = 500,
                           .per_second = 200,
                           .latency_ns = 30000000,
                           .slowdowns = 2,
                           .failed_status = "403"}});
  const MergeOutcome m = mergeRuns(runs);
  ASSERT_EQ(m.error, "");
  ASSERT_EQ(m.merged.phases.size(), 3u);
  const MergedPhase& put = m.merged.phases[0];
  EXPECT_EQ(put.objects, 3000);
  EXPECT_EQ(put.bytes, 3000u * 4096);
  EXPECT_DOUBLE_EQ(put.seconds, 10.5);
  EXPECT_DOUBLE_EQ(put.skew_seconds, 0.5);
  EXPECT_DOUBLE_EQ(put.common_seconds, 9.5);
  // a's first interval is cut in half by the window, and so is b's last.
  EXPECT_DOUBLE_EQ(put.common_operations, 950 + 1900);
  EXPECT_FALSE(put.skew_warning);  // 0.5 s of 10.5 s is 4.8 %

  EXPECT_THAT(mergedLines(m.merged),
              ::testing::ElementsAre(
                  "Loop 1: PUT time 10.5 secs, objects = 3000, speed = 1.1MB/sec, 285.7 "
                  "operations/sec.",
                  "Loop 1: PUT clients = 2, start skew = 0.5 secs, common window = 9.5 secs, "
                  "300.0 operations/sec in it.",
                  "Loop 1: PUT latency ms: p50 = 30.000, p90 = 30.000, p99 = 30.000, p99.9 = "
                  "30.000, max = 30.000",
                  "Loop 1: GET time 10.5 secs, objects = 3000, speed = 1.1MB/sec, 285.7 "
                  "operations/sec.",
                  "Loop 1: GET clients = 2, start skew = 0.5 secs, common window = 9.5 secs, "
                  "300.0 operations/sec in it.",
                  "Loop 1: GET latency ms: p50 = 30.000, p90 = 30.000, p99 = 30.000, p99.9 = "
                  "30.000, max = 30.000",
                  "Loop 1: DELETE time 10.5 secs, 285.7 deletes/sec.",
                  "Loop 1: DELETE clients = 2, start skew = 0.5 secs, common window = 9.5 secs, "
                  "300.0 operations/sec in it.",
                  "Loop 1: DELETE latency ms: p50 = 30.000, p90 = 30.000, p99 = 30.000, p99.9 = "
                  "30.000, max = 30.000",
                  "Merged 2 clients. Slowdowns:  upload: 2  download: 2  delete: 2",
                  "Failed requests:  403: 3"));
}

TEST(Merge, EightClientsStaggeredBeyondFivePercentAreWarnedAbout) {
  std::vector<Client> clients;
  clients.reserve(8);
  for (int i = 0; i < 8; ++i) {
    clients.push_back({.name = "c" + std::to_string(i), .offset_ms = int64_t{100} * i});
  }
  const auto runs = read(clients);
  const MergeOutcome m = mergeRuns(runs);
  ASSERT_EQ(m.error, "");
  const MergedPhase& get = m.merged.phases[1];
  EXPECT_EQ(get.phase, "GET");
  EXPECT_EQ(get.clients.size(), 8u);
  EXPECT_EQ(get.objects, 8000);
  EXPECT_DOUBLE_EQ(get.seconds, 10.7);
  EXPECT_DOUBLE_EQ(get.skew_seconds, 0.7);
  EXPECT_DOUBLE_EQ(get.common_seconds, 9.3);
  EXPECT_NEAR(get.common_operations, 8 * 930, 1e-6);
  EXPECT_TRUE(get.skew_warning);  // 0.7 s of 10.7 s is 6.5 %
  const auto lines = mergedLines(m.merged);
  EXPECT_EQ(lines[4],
            "Loop 1: GET clients = 8, start skew = 0.7 secs, common window = 9.3 secs, 800.0 "
            "operations/sec in it. WARNING: skew above 5 % of the phase");
  EXPECT_EQ(lines.back(), "Merged 8 clients. Slowdowns:  upload: 0  download: 0  delete: 0");
}

TEST(Merge, ClientsThatNeverOverlapHaveNoCommonWindow) {
  const auto runs = read({{.name = "a"}, {.name = "b", .offset_ms = 12000}});
  const MergeOutcome m = mergeRuns(runs);
  ASSERT_EQ(m.error, "");
  const MergedPhase& put = m.merged.phases[0];
  EXPECT_DOUBLE_EQ(put.seconds, 22);
  EXPECT_DOUBLE_EQ(put.common_seconds, 0);
  EXPECT_EQ(mergedLines(m.merged)[1],
            "Loop 1: PUT clients = 2, start skew = 12.0 secs, common window = 0.0 secs, 0.0 "
            "operations/sec in it. WARNING: skew above 5 % of the phase");
}

TEST(Merge, RefusesRunsThatCannotBeAddedUp) {
  struct Case {
    const char* name;
    std::vector<Client> clients;
    std::string error;
  };
  const Case cases[] = {
      {"another duration",
       {{.name = "a"}, {.name = "b", .duration = 20}},
       "runs with different parameters cannot be merged: a.jsonl (client a, duration 10, threads "
       "4, loops 1, object size 4096) and b.jsonl (client b, duration 20, threads 4, loops 1, "
       "object size 4096)"},
      {"the same run twice",
       {{.name = "a"}, {.name = "a"}},
       "run 61000000000000000000000000000000 is in a.jsonl line 1 and again in a.jsonl line 1"},
      {"nothing", {}, "no runs to merge: the files hold no run record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = read(c.clients);
    EXPECT_EQ(mergeRuns(runs).error, c.error);
  }
}

TEST(Merge, SizeTextFollowsTheToolsResultLines) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0"}, Case{512, "512B"}, Case{1023, "1023B"}, Case{1024, "1K"}, Case{1280, "1.2K"},
        Case{1331, "1.3K"}, Case{1048575, "1024K"}, Case{1342177281, "1.2G"},
        Case{uint64_t{1} << 40, "1T"}, Case{UINT64_MAX, "16777216T"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(sizeText(c.n), c.text);
  }
}

}  // namespace
