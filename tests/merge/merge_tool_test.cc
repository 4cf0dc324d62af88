// The korvane-bench-merge binary: its output, its messages and exit statuses, and its plot as a
// browser draws it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "png.h"
#include "support/process.h"
#include "synthetic.h"

namespace {

using synthetic::Client;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kFatalPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class MergeTool : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fake::ProcessResult merge(const std::vector<std::string>& args) {
    return fake::runProcess(KB_MERGE_BINARY, args);
  }

  fake::TempDir dir_;
};

TEST_F(MergeTool, MergesFilesAndStandardInput) {
  const std::string a = write("a.jsonl", synthetic::resultsText({.name = "a"}));
  const std::string b = write("b.jsonl", synthetic::resultsText({.name = "b", .offset_ms = 500}));
  const auto result = merge({a, b});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out,
              HasSubstr("Loop 1: PUT time 10.5 secs, objects = 2000, speed = 761.9KB/sec, 190.5 "
                        "operations/sec.\n"));
  EXPECT_THAT(result.out, ::testing::EndsWith(
                              "Merged 2 clients. Slowdowns:  upload: 0  download: 0  delete: 0\n"));

  // Standard input is one file among the others.
  const auto piped = fake::runProcess(
      "/bin/sh", {"-c", std::string("exec '") + KB_MERGE_BINARY + "' '" + a + "' - < '" + b + "'"});
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out, result.out);

  const auto json = merge({"--json", a, b});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["clients"], 2);
  ASSERT_EQ(doc["phases"].size(), 3u);
  EXPECT_EQ(doc["phases"][0]["objects"], 2000);
  EXPECT_EQ(doc["phases"][0]["start_skew_seconds"], 0.5);
  EXPECT_EQ(doc["phases"][0]["common_window_seconds"], 9.5);
  EXPECT_EQ(doc["phases"][0]["common_window_ops_per_sec"], 200.0);
  EXPECT_EQ(doc["phases"][2]["phase"], "DELETE");
  EXPECT_NEAR(doc["phases"][2]["latency_ms"]["p99"].get<double>(), 10, 0.1);
}

TEST_F(MergeTool, TruncatedLastLineIsSkippedWithAWarning) {
  const std::string a = write("a.jsonl", synthetic::resultsText({.name = "a"}));
  std::string text = synthetic::resultsText({.name = "b"});
  text.resize(text.size() - 20);  // killed while writing its end record
  const std::string b = write("b.jsonl", text);
  const auto result = merge({a, b});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "WARNING: " + b + " line 5: truncated last line skipped\nWARNING: " + b +
                            ": run 62000000000000000000000000000000 of client b has no end "
                            "record (the client stopped before it finished)\n");
  EXPECT_THAT(result.out, HasSubstr("Merged 2 clients."));
}

TEST_F(MergeTool, BadInputAndCommandLinesGiveTheirMessages) {
  const std::string a = write("a.jsonl", synthetic::resultsText({.name = "a"}));
  const std::string longer =
      write("long.jsonl", synthetic::resultsText({.name = "b", .duration = 30}));
  std::string text = synthetic::resultsText({.name = "c"});
  text.insert(text.find('\n') + 1, "{\"type\":\"phase\",\n");
  const std::string broken = write("broken.jsonl", text);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a regular expression
  };
  const std::string usage =
      "Usage: korvane-bench-merge \\[--json\\] \\[--plot FILE.svg\\] FILE...\n(.|\n)*";
  const Case cases[] = {
      {"mismatched parameters",
       {a, longer},
       1,
       kFatalPrefix + std::string("FATAL: runs with different parameters cannot be merged: ") + a +
           " \\(client a, duration 10, threads 4, loops 1, object size 4096\\) and " + longer +
           " \\(client b, duration 30, threads 4, loops 1, object size 4096\\)\n"},
      {"a broken line",
       {a, broken},
       1,
       kFatalPrefix + std::string("FATAL: ") + broken + " line 2: not a JSON record\n"},
      {"a missing file",
       {a, dir_.file("none.jsonl")},
       1,
       kFatalPrefix + std::string("FATAL: cannot open results file ") + dir_.file("none.jsonl") +
           ": No such file or directory\n"},
      {"a plot that cannot be written",
       {"--plot", dir_.file("no/dir/p.svg"), a},
       1,
       kFatalPrefix + std::string("FATAL: cannot write plot ") + dir_.file("no/dir/p.svg") +
           ": No such file or directory\n"},
      {"standard input twice",
       {"-", "-"},
       1,
       kFatalPrefix + std::string("FATAL: standard input \\('-'\\) is given twice\n")},
      {"no files", {}, 2, "no results file given\n" + usage},
      {"an unknown option", {"--csv", a}, 2, "unknown option --csv\n" + usage},
      {"--plot without a file", {a, "--plot"}, 2, "option --plot needs a file name\n" + usage},
      {"help", {"-h"}, 2, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = merge(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_THAT(result.err, MatchesRegex(c.err));
    if (c.status != 0 && std::string(c.name) != "a plot that cannot be written") {
      EXPECT_EQ(result.out, "");
    }
  }
}

// How many pixels are close to colour (0xRRGGBB).
int pixelsNear(const png::Image& image, uint32_t colour) {
  int n = 0;
  const int r = static_cast<int>(colour >> 16), g = static_cast<int>((colour >> 8) & 255),
            b = static_cast<int>(colour & 255);
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    if (std::abs(image.rgb[i] - r) + std::abs(image.rgb[i + 1] - g) +
            std::abs(image.rgb[i + 2] - b) <
        40) {
      ++n;
    }
  }
  return n;
}

TEST_F(MergeTool, PlotDrawsEveryClientTheSumAndTheLatencies) {
  const std::string a = write("a.jsonl", synthetic::resultsText({.name = "a"}));
  const std::string b = write(
      "b.jsonl",
      synthetic::resultsText(
          {.name = "b&<co>\x01", .offset_ms = 500, .per_second = 200, .latency_ns = 3000000}));
  const std::string svg_path = dir_.file("plot.svg");
  const auto result = merge({"--plot", svg_path, a, b});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string svg = fake::readFile(svg_path);
  ASSERT_THAT(svg, ::testing::StartsWith("<?xml"));
  ASSERT_THAT(svg, ::testing::EndsWith("</svg>\n"));
  // Per phase one line per client and the bold sum; then one latency line per phase.
  std::vector<std::string> series;
  const std::regex polyline("<polyline class=\"series( sum)?\" data-series=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), polyline);
       it != std::sregex_iterator(); ++it) {
    series.push_back((*it)[2]);
  }
  const std::vector<std::string> expected = {"a",          "b&amp;&lt;co&gt;?", "sum of 2 clients",
                                             "a",          "b&amp;&lt;co&gt;?", "sum of 2 clients",
                                             "a",          "b&amp;&lt;co&gt;?", "sum of 2 clients",
                                             "Loop 1 PUT", "Loop 1 GET",        "Loop 1 DELETE"};
  EXPECT_EQ(series, expected);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos);  // nothing outside the file

  if (std::string(KB_CHROMIUM).empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string png_path = dir_.file("plot.png");
  std::smatch size;
  ASSERT_TRUE(std::regex_search(svg, size, std::regex("height=\"([0-9]+)")));
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--user-data-dir=" + dir_.file("profile"),
                                   "--window-size=960," + size[1].str(),
                                   "--screenshot=" + png_path,
                                   "file://" + svg_path};
  // The browser's sandbox refuses to run as root.
  if (geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  fake::ProcessOptions options;
  options.env["HOME"] = dir_.path();
  options.timeout = std::chrono::seconds(120);
  const auto shot = fake::runProcess(KB_CHROMIUM, args, options);
  ASSERT_EQ(shot.exit_status, 0) << shot.err;
  const png::Image image = png::decode(fake::readFile(png_path));
  ASSERT_EQ(image.error, "");
  EXPECT_EQ(image.width, 960);
  const int pixels = image.width * image.height;
  EXPECT_GT(pixelsNear(image, 0x000000), pixels / 200);  // axes, text, the bold sums
  EXPECT_LT(pixelsNear(image, 0xffffff), pixels);
  // The two clients' colours, and the third latency line's.
  EXPECT_GT(pixelsNear(image, 0x1f77b4), 500);
  EXPECT_GT(pixelsNear(image, 0xff7f0e), 500);
  EXPECT_GT(pixelsNear(image, 0x2ca02c), 200);
}

}  // namespace
