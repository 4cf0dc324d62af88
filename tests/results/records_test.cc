// Results records: written as one line each, read back to the same figures, and the reader's
// messages for input that is not a results file.
#include "results/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "results/reader.h"
#include "results/results_file.h"
#include "support/process.h"

namespace {

// Fixed values, so that the written line can be compared byte for byte and each call gives the
// same run id.
RunRecord sampleRun() {
  RunRecord r;
  r.client = "client-7";
  r.run_id = runIdFromBytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                             0xcc, 0xdd, 0xee, 0xff});
  r.start_ms = 1766300000123;
  r.params = {"http://127.0.0.1:9000", "bench-7", 10, 16, 2, 4096};
  return r;
}

PhaseRecord samplePhase() {
  PhaseRecord p;
  p.run_id = sampleRun().run_id;
  p.client = "client-7";
  p.loop = 2;
  p.phase = "GET";
  p.start_ms = 1766300010000;
  p.end_ms = 1766300020042;
  // Finer than the 10042 ms between start and end, so a reader that worked the seconds out from
  // the timestamps would be caught.
  p.seconds = 10.0421337;
  p.objects = 12345;
  p.bytes = 12345ull * 4096;
  p.ops_per_sec = 12345 / 10.0421337;
  p.bytes_per_sec = 12345.0 * 4096 / 10.0421337;
  p.slowdowns = 3;
  p.failed = {{"403", 2}, {"500", 1}};
  p.statuses = {{"200", 12345}, {"403", 2}, {"500", 1}, {"503", 3}};
  // The latencies run from 1 ms to about 8.9 ms in steps of 7919 ns and fill many buckets. Their
  // number need not agree with objects, since the tests only compare what was written with what is
  // read.
  for (int i = 0; i < 1000; ++i) p.histogram.record(int64_t{1000000} + int64_t{i} * 7919);
  p.histogram.record(int64_t{5} * 3600 * 1000000000);  // one above the range
  // The 0 in the middle must survive the round trip, or later intervals would move forward in
  // time.
  p.interval_counts = {1200, 1234, 0, 1250};
  return p;
}

// A second run of the same client, later.
std::string otherRun() {
  RunRecord r = sampleRun();
  // The id must differ from the sample's, because the reader refuses a run that begins twice.
  r.run_id = "ffeeddccbbaa99887766554433221100";
  return runLine(r);
}

TEST(Records, LinesHoldTheDocumentedFieldsInOrder) {
  EXPECT_EQ(runLine(sampleRun()),
            "{\"type\":\"run\",\"format\":1,\"tool\":\"korvane-bench\",\"version\":\"2.0\","
            "\"client\":\"client-7\",\"run_id\":\"00112233445566778899aabbccddeeff\","
            "\"start_ms\":1766300000123,\"params\":{\"url\":\"http://127.0.0.1:9000\","
            "\"bucket\":\"bench-7\",\"duration\":10,\"threads\":16,\"loops\":2,"
            "\"object_size\":4096}}\n");
  // After completed come the exit status and the slowdowns for upload, download and delete.
  // Distinct numbers would show two swapped fields.
  EndRecord end{sampleRun().run_id, "client-7", false, 1, 4, 5, 6};
  EXPECT_EQ(endLine(end),
            "{\"type\":\"end\",\"run_id\":\"00112233445566778899aabbccddeeff\",\"client\":"
            "\"client-7\",\"completed\":false,\"exit_status\":1,\"slowdowns\":{\"upload\":4,"
            "\"download\":5,\"delete\":6}}\n");
  PhaseRecord empty = samplePhase();
  // Without latencies there are no percentiles to give, so latency_ms is left out, while failed
  // and histogram are still written with nothing in them.
  empty.histogram = LatencyHistogram();
  empty.failed.clear();
  const std::string line = phaseLine(empty);
  EXPECT_EQ(line.find("latency_ms"), std::string::npos);
  EXPECT_NE(line.find("\"failed\":{},"), std::string::npos);
  EXPECT_NE(line.find("\"histogram\":{\"layout\":\"log-linear-1\",\"buckets\":[]}"),
            std::string::npos);
  // The first line feed must also be the last byte, since the reader takes one record per line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(Records, RoundTripThroughTheReader) {
  const RunRecord run = sampleRun();
  const PhaseRecord phase = samplePhase();
  std::istringstream in(runLine(run) + phaseLine(phase) +
                        endLine({run.run_id, run.client, true, 0, 1, 2, 3}));
  const ResultsReading read = readResults(in, "r.jsonl");
  // Stops here on an error, because the checks below index into runs.
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.runs.size(), 1u);
  const ResultsRun& r = read.runs[0];
  EXPECT_EQ(r.run.params.url, run.params.url);
  EXPECT_EQ(r.run.params.object_size, 4096u);
  EXPECT_EQ(r.run.start_ms, run.start_ms);
  ASSERT_EQ(r.phases.size(), 1u);
  const PhaseRecord& p = r.phases[0];
  // Doubles are compared exactly, so the writer must print enough digits for the same value to be
  // read back.
  EXPECT_EQ(p.seconds, phase.seconds);
  EXPECT_EQ(p.objects, phase.objects);
  EXPECT_EQ(p.bytes, phase.bytes);
  EXPECT_EQ(p.ops_per_sec, phase.ops_per_sec);
  EXPECT_EQ(p.failed, phase.failed);
  EXPECT_EQ(p.statuses, phase.statuses);
  EXPECT_EQ(p.interval_counts, phase.interval_counts);
  EXPECT_EQ(p.histogram.count(), phase.histogram.count());
  EXPECT_EQ(p.histogram.maxNanoseconds(), phase.histogram.maxNanoseconds());
  // The mean may differ by 1 ns, while the count, the maximum and each bucket must match exactly.
  EXPECT_NEAR(p.histogram.meanNanoseconds(), phase.histogram.meanNanoseconds(), 1);
  for (int i = 0; i < kHistogramBuckets; ++i) {
    ASSERT_EQ(p.histogram.bucketCount(i), phase.histogram.bucketCount(i)) << i;
  }
  ASSERT_TRUE(r.end.has_value());
  EXPECT_TRUE(r.end->completed);
  EXPECT_EQ(r.end->delete_slowdowns, 3);
}

TEST(Records, ReaderNamesTheFileAndLine) {
  const std::string run = runLine(sampleRun());
  std::string phase = phaseLine(samplePhase());
  const std::string id = sampleRun().run_id;
  struct Case {
    const char* name;
    std::string text;
    std::string error;    // empty: read without error
    std::string warning;  // empty: none
    size_t phases;
  };
  // Changes the first occurrence only. The text in from must be present: find would otherwise
  // return npos and replace would throw.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // A record that can't be parsed is forgiven in two places, at the very end and right before a
  // new run, where a killed writer would leave it. Followed by a phase it is an error. In the torn
  // record case the last phase still names the first run, so it is filed there and not under the
  // run just begun.
  const Case cases[] = {
      {"a truncated last line is skipped", run + phase + phase.substr(0, 40), "",
       "x.jsonl line 3: truncated last line skipped", 1},
      {"a last line without its line feed but whole is kept",
       run + phase.substr(0, phase.size() - 1), "", "", 1},
      {"blank lines and unknown record types are ignored", run + "\n{\"type\":\"note\"}\n" + phase,
       "", "", 1},
      {"a torn record before a later run", run + phase.substr(0, 40) + "\n" + otherRun() + phase,
       "", "x.jsonl line 2: truncated record before a new run skipped", 1},
      {"a broken line inside", run + "{\"type\":\n" + phase, "x.jsonl line 2: not a JSON record",
       "", 0},
      {"not an object", run + "[1,2]\n", "x.jsonl line 2: not a JSON object", "", 0},
      {"a phase of no known run", phase, "x.jsonl line 1: run " + id + " has no run record before",
       "", 0},
      {"a missing field", run + replaced(phase, "\"objects\":12345,", ""),
       "x.jsonl line 2: no \"objects\" field", "", 0},
      {"a mistyped field", run + replaced(phase, "\"objects\":12345", "\"objects\":\"many\""),
       "x.jsonl line 2: \"objects\" is not an integer", "", 0},
      {"an unknown phase", run + replaced(phase, "\"GET\"", "\"HEAD\""),
       "x.jsonl line 2: \"phase\" is \"HEAD\", not PUT, GET or DELETE", "", 0},
      {"another layout", run + replaced(phase, "log-linear-1", "log-linear-2"),
       "x.jsonl line 2: histogram layout \"log-linear-2\" is not known (this reader knows "
       "\"log-linear-1\")",
       "", 0},
      {"a bucket out of range", run + replaced(phase, "\"buckets\":[[", "\"buckets\":[[9999,1],["),
       "x.jsonl line 2: histogram bucket index 9999 is out of range", "", 0},
      {"a negative count", run + replaced(phase, "\"counts\":[1200", "\"counts\":[-1"),
       "x.jsonl line 2: \"counts\" is not a count", "", 0},
      {"another format", replaced(run, "\"format\":1", "\"format\":2"),
       "x.jsonl line 1: format 2 is not known (this reader knows 1)", "", 0},
      {"a run twice", run + run, "x.jsonl line 2: run " + id + " begins a second time", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    const ResultsReading read = readResults(in, "x.jsonl");
    EXPECT_EQ(read.error, c.error);
    // A case without a warning must yield none at all, so input that is merely ignored, such as a
    // blank line, stays silent.
    if (c.warning.empty()) {
      EXPECT_TRUE(read.warnings.empty());
    } else {
      EXPECT_EQ(read.warnings, std::vector<std::string>{c.warning});
    }
    // After an error the number of phases is not checked, so the 0 in those cases is only a
    // filler.
    if (c.error.empty()) {
      ASSERT_GE(read.runs.size(), 1u);
      EXPECT_EQ(read.runs[0].phases.size(), c.phases);
    }
  }
}

TEST(Records, FileAppendsWholeLinesAndKeepsWhatWasThere) {
  fake::TempDir dir;
  const std::string path = dir.file("results.jsonl");
  {
    ResultsFile file;
    ASSERT_TRUE(file.open(path)) << file.error();
    ASSERT_TRUE(file.append(runLine(sampleRun())));
  }
  {
    // A second object on the same path must add to the file and not truncate it. The blocks end
    // the life of each writer before the next one opens.
    ResultsFile file;
    ASSERT_TRUE(file.open(path)) << file.error();
    ASSERT_TRUE(file.append(phaseLine(samplePhase())));
  }
  EXPECT_EQ(fake::readFile(path), runLine(sampleRun()) + phaseLine(samplePhase()));
  {
    // A writer killed mid-line; the next one ends that line before its own records.
    std::ofstream(path, std::ios::app) << "{\"type\":\"pha";
    // The temporary stream above is destroyed at the end of its statement, so the fragment is
    // already in the file when this writer opens it.
    ResultsFile file;
    ASSERT_TRUE(file.open(path)) << file.error();
    ASSERT_TRUE(file.append(otherRun()));
  }
  std::istringstream in(fake::readFile(path));
  const ResultsReading read = readResults(in, "r.jsonl");
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.warnings,
            std::vector<std::string>{"r.jsonl line 3: truncated record before a new run skipped"});
  // Both runs are found, which shows that the fragment did not swallow the run record written
  // after it.
  EXPECT_EQ(read.runs.size(), 2u);
  ResultsFile missing;
  // Opening does not create missing directories; it returns false and leaves the system's message
  // in error().
  EXPECT_FALSE(missing.open(dir.file("no/such/dir/results.jsonl")));
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Records, PhaseTakesTheRecordingThroughItsEnd) {
  auto recording = std::make_unique<PhaseRecording>(5);
  // The arguments are the latency, the time of completion since the phase began, both in
  // nanoseconds, and the status. These two complete at 0.5 s and 2.1 s, in slots 0 and 2.
  recording->record(2000000, 500000000, 200);
  recording->record(3000000, 2100000000, 200);
  PhaseRecord p = samplePhase();
  p.start_ms = 1000;
  p.end_ms = 1000 + 4999;  // the last request ended 4.999 s in
  setRecording(p, *recording);
  EXPECT_EQ(p.interval_width_ms, 1000);
  // A phase of 4.999 s is rounded up to five intervals, and the empty ones at the end are kept so
  // that the list covers the whole phase.
  EXPECT_EQ(p.interval_counts, (std::vector<uint64_t>{1, 0, 1, 0, 0}));
  // The sample phase came with 1001 latencies, so a count of 2 shows that setRecording replaces
  // the histogram and does not add to it.
  EXPECT_EQ(p.histogram.count(), 2u);
  recording->record(1000000, 7500000000, 503);  // a completion stamped past the phase's end
  setRecording(p, *recording);
  // The completion at 7.5 s falls in slot 7, so the list grows to eight entries although the phase
  // itself fills only five.
  EXPECT_EQ(p.interval_counts.size(), 8u);
}

TEST(Records, UrlLosesItsUserInfoOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The user info ends at the last @ before the path, so a@b@host leaves host, while an @ after
  // the first slash of the path is kept. Text without a scheme or an @ comes back unchanged.
  for (const Case& c : {Case{"http://u:p@host:9000/x", "http://host:9000/x"},
                        Case{"https://host/a@b", "https://host/a@b"},
                        Case{"http://user@[::1]:80", "http://[::1]:80"},
                        Case{"http://a@b@host", "http://host"}, Case{"host:1", "host:1"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urlWithoutUserInfo(c.in), c.out);
  }
}

}  // namespace
