#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "cli/run_parameters.h"

namespace {

void expectSameParameters(const RunParameters& actual, const RunParameters& expected) {
  EXPECT_EQ(actual.access_key, expected.access_key);
  EXPECT_EQ(actual.secret_key, expected.secret_key);
  EXPECT_EQ(actual.url_host, expected.url_host);
  EXPECT_EQ(actual.bucket, expected.bucket);
  EXPECT_EQ(actual.duration_secs, expected.duration_secs);
  EXPECT_EQ(actual.threads, expected.threads);
  EXPECT_EQ(actual.loops, expected.loops);
  EXPECT_EQ(actual.object_size_text, expected.object_size_text);
}

// Changes the defaults into the parameters a successful scan must give.
using Tweak = void (*)(RunParameters&);

struct ScanCase {
  ScanCase(std::vector<std::string> a, Tweak t, std::string e = "", bool h = false)
      : args(std::move(a)), tweak(t), error(std::move(e)), help(h) {}
  std::vector<std::string> args;
  Tweak tweak;        // nullptr: the defaults
  std::string error;  // the message line, empty for success
  bool help;
};

TEST(ScanOptions, FollowsTheScanningRules) {
  const ScanCase cases[] = {
      {{}, nullptr},
      // The scan ends at the first plain word; what follows is ignored, errors included.
      {{"-a", "A", "-s", "S", "extra", "-t", "8"},
       [](RunParameters& p) {
         p.access_key = "A";
         p.secret_key = "S";
       }},
      {{"word", "-x"}, nullptr},
      {{"-", "-t", "4"}, nullptr},
      {{"--", "-t", "4"}, nullptr},
      {{"-t", "4", "--", "-x"}, [](RunParameters& p) { p.threads = 4; }},
      // A value is the next argument whatever it looks like.
      {{"-a", "-s", "word"}, [](RunParameters& p) { p.access_key = "-s"; }},
      {{"-s", "--t=4"}, [](RunParameters& p) { p.secret_key = "--t=4"; }},
      // One or two dashes, with "=" or a separate value.
      {{"-t=4"}, [](RunParameters& p) { p.threads = 4; }},
      {{"--t", "4"}, [](RunParameters& p) { p.threads = 4; }},
      {{"--t=4"}, [](RunParameters& p) { p.threads = 4; }},
      {{"-a="}, nullptr},
      {{"-u=http://h:9000/p=q"}, [](RunParameters& p) { p.url_host = "http://h:9000/p=q"; }},
      {{"-b", ""}, [](RunParameters& p) { p.bucket = ""; }},
      {{"-z", " 1MB "}, [](RunParameters& p) { p.object_size_text = " 1MB "; }},
      {{"-t", "2", "-t", "3"}, [](RunParameters& p) { p.threads = 3; }},
      // Integer syntax.
      {{"-t", "010"}, [](RunParameters& p) { p.threads = 8; }},
      {{"-t", "0x10"}, [](RunParameters& p) { p.threads = 16; }},
      {{"-t", "0XfF"}, [](RunParameters& p) { p.threads = 255; }},
      {{"-t", "0"}, [](RunParameters& p) { p.threads = 0; }},
      {{"-t", "00"}, [](RunParameters& p) { p.threads = 0; }},
      {{"-d", "-5"}, [](RunParameters& p) { p.duration_secs = -5; }},
      {{"-l", "+7"}, [](RunParameters& p) { p.loops = 7; }},
      {{"-d", "-0x1F"}, [](RunParameters& p) { p.duration_secs = -31; }},
      {{"-d", "9223372036854775807"}, [](RunParameters& p) { p.duration_secs = INT64_MAX; }},
      {{"-d", "-9223372036854775808"}, [](RunParameters& p) { p.duration_secs = INT64_MIN; }},
      {{"-d", "0x7fffffffffffffff"}, [](RunParameters& p) { p.duration_secs = INT64_MAX; }},
      {{"-d", "-01000000000000000000000"}, [](RunParameters& p) { p.duration_secs = INT64_MIN; }},
      {{"-t", "08"},
       nullptr,
       "invalid value \"08\" for flag -t: invalid integer \"08\": invalid syntax"},
      {{"-d=9223372036854775808"},
       nullptr,
       "invalid value \"9223372036854775808\" for flag -d: invalid integer "
       "\"9223372036854775808\": "
       "value out of range"},
      {{"-d", "-9223372036854775809"},
       nullptr,
       "invalid value \"-9223372036854775809\" for flag -d: invalid integer "
       "\"-9223372036854775809\": value out of range"},
      {{"-d", "0x10000000000000000"},
       nullptr,
       "invalid value \"0x10000000000000000\" for flag -d: invalid integer "
       "\"0x10000000000000000\": value out of range"},
      // %q escaping of the value.
      {{"-t", "a\"b\\c\n\t\x01\x7f\xc3\xa9"},
       nullptr,
       "invalid value \"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xc3\\xa9\" for flag -t: invalid integer "
       "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xc3\\xa9\": invalid syntax"},
      // Malformed, undefined and incomplete options.
      {{"---t"}, nullptr, "bad flag syntax: ---t"},
      {{"-=4"}, nullptr, "bad flag syntax: -=4"},
      {{"--=4"}, nullptr, "bad flag syntax: --=4"},
      {{"-x"}, nullptr, "flag provided but not defined: -x"},
      {{"-a", "A", "--T=4"}, nullptr, "flag provided but not defined: -T"},
      {{"-help2"}, nullptr, "flag provided but not defined: -help2"},
      {{"-t"}, nullptr, "flag needs an argument: -t"},
      {{"-a", "A", "-s"}, nullptr, "flag needs an argument: -s"},
      // Help, with or without a value, stops the scan at once.
      {{"-h"}, nullptr, "", true},
      {{"-help"}, nullptr, "", true},
      {{"--help"}, nullptr, "", true},
      {{"--h=yes"}, nullptr, "", true},
      {{"-t", "2", "-h", "-x"}, nullptr, "", true},
  };
  for (const ScanCase& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    const ScanResult result = scanOptions(c.args);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.help, c.help);
    if (c.error.empty() && !c.help) {
      RunParameters expected;
      if (c.tweak != nullptr) c.tweak(expected);
      expectSameParameters(result.params, expected);
    }
  }
}

TEST(ScanOptions, RejectsIntegersOutsideTheSyntax) {
  for (const char* value :
       {"1e3", "1.5", " 5", "5 ", "", "-", "+", "0x", "1_000", "0b1", "0o7", "--1", "0x1g", "1O"}) {
    SCOPED_TRACE(value);
    const std::string quoted = std::string("\"").append(value).append("\"");
    std::string expected = "invalid value ";
    expected.append(quoted).append(" for flag -l: invalid integer ").append(quoted);
    EXPECT_EQ(scanOptions({"-l", value}).error, expected.append(": invalid syntax"));
  }
}

TEST(ScanOptions, LocatesEverySecretValue) {
  using Spots = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    std::vector<std::string> args;
    Spots secrets;
  };
  const Case cases[] = {
      {{"-a", "A"}, {}},          {{"-a", "A", "-s", "S"}, {{3, 0}}},
      {{"--s=xyz"}, {{0, 4}}},    {{"-s", "X", "-s=Y"}, {{1, 0}, {2, 3}}},
      {{"-a", "-s", "word"}, {}}, {{"-s", "X", "stop", "-s", "Y"}, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(scanOptions(c.args).secret_values, c.secrets);
  }
  EXPECT_EQ(scanOptions({"-u", "http://a", "--u=http://b", "-s", "S"}).endpoint_values,
            (Spots{{1, 0}, {2, 4}}));
}

TEST(UsageText, IsExactlyTheGeneratedText) {
  EXPECT_EQ(
      usageText(),
      "Usage of myflag:\n"
      "  -a string\n    \tAccess key\n"
      "  -b string\n    \tBucket for testing (default \"korvane-benchmark-bucket\")\n"
      "  -d int\n    \tDuration of each test in seconds (default 60)\n"
      "  -l int\n    \tNumber of times to repeat test (default 1)\n"
      "  -s string\n    \tSecret key\n"
      "  -t int\n    \tNumber of threads to run (default 1)\n"
      "  -u string\n    \tURL for host with method prefix (default \"http://s3.amazonaws.com\")\n"
      "  -z string\n    \tSize of objects in bytes with postfix K, M, and G (default \"1M\")\n");
}

TEST(ParseObjectSize, ReadsDecimalNumberAndUnit) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"1M", 1048576},
      {"1mb", 1048576},
      {"1MB", 1048576},
      {"1Mb", 1048576},
      {"1mB", 1048576},
      {" \t1MB\n ", 1048576},
      {"10k", 10240},
      {"10KB", 10240},
      {"010K", 10240},
      {"5b", 5},
      {"5B", 5},
      {"3G", 3ull << 30},
      {"2tb", 2ull << 40},
      {"18446744073709551615B", UINT64_MAX},
      {"16777215T", 16777215ull << 40},
      {"1", std::nullopt},
      {"1 MB", std::nullopt},
      {"1.5M", std::nullopt},
      {"1KiB", std::nullopt},
      {"1BB", std::nullopt},
      {"1MBB", std::nullopt},
      {"1P", std::nullopt},
      {"0M", std::nullopt},
      {"00K", std::nullopt},
      {"-1M", std::nullopt},
      {"-1K", std::nullopt},
      {"+1M", std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x10K", std::nullopt},
      {"1M ", 1048576},
      {"18446744073709551616B", std::nullopt},
      // The shift would carry bits past 64: refused instead of wrapping.
      {"16777216T", std::nullopt},
      {"18446744073709551615K", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseObjectSize(c.text), c.bytes);
  }
}

}  // namespace
