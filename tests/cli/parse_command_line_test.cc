#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/run_parameters.h"
#include "support/process.h"

namespace {

// The process's own argument vector, kept before gtest rearranges it, so a test can hand
// parseCommandLine the very bytes that /proc/self/cmdline shows.
int process_argc = 0;
char* process_argv[64];

void keepArguments(int argc, char** argv, char**) {
  process_argc = argc < 64 ? argc : 64;
  for (int i = 0; i < process_argc; ++i) process_argv[i] = argv[i];
}
__attribute__((section(".init_array"), used)) void (*keep_arguments)(int, char**,
                                                                     char**) = keepArguments;

// A mutable argv for parseCommandLine; the strings live as long as the object.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& args) : storage_{"korvane-bench"} {
    storage_.insert(storage_.end(), args.begin(), args.end());
    for (std::string& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  std::string arg(size_t i) const { return pointers_[i]; }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// A POSIX extended regular expression that matches exactly text.
std::string literal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole of standard error; a fatal line without its stamp
};

std::string leftover(const std::string& word) {
  return "korvane-bench: unexpected argument \"" + word +
         "\": all options come before any other word, and korvane-bench takes none\n";
}

std::string bucket(const std::string& quoted) {
  return "FATAL: Invalid -b argument for bucket name " + quoted +
         ": a bucket name may not contain \"/\", \"?\", \"#\", \"%\", white space or control "
         "characters, which would change the request path\n";
}

TEST(ParseCommandLineDeathTest, EndsWithTheStatusAndMessageOfTheFirstFailure) {
  const std::string usage = usageText();
  const std::string size_error =
      std::string("Invalid -z argument for object size: ") + kObjectSizeError + "\n";
  const ExitCase cases[] = {
      {{"-h"}, 2, usage},
      {{"-a", "A", "--help=1"}, 2, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"---t"}, 2, "bad flag syntax: ---t\n" + usage},
      {{"-a", "A", "-s", "S", "-l"}, 2, "flag needs an argument: -l\n" + usage},
      {{"-t", "08"},
       2,
       "invalid value \"08\" for flag -t: invalid integer \"08\": invalid syntax\n" + usage},
      // A word after the options ends the run before the checks that follow the scan.
      {{"extra", "-a", "A"}, 2, leftover("extra") + usage},
      {{"-a", "A", "-s", "S", "extra", "-b", "mine", "-d", "1"}, 2, leftover("extra") + usage},
      {{"-a", "A", "--", "-t", "4"}, 2, leftover("-t") + usage},
      {{"-a", "A", "-"}, 2, leftover("-") + usage},
      {{"-a", "A", "-s", "S", "-t", "2", "--"}, 0, ""},
      {{}, 1, "Missing argument -a for access key.\n"},
      {{"-a=", "-s", "S"}, 1, "Missing argument -a for access key.\n"},
      {{"-a", "-s"}, 1, "Missing argument -s for secret key.\n"},
      {{"-a", "-s", "word"}, 2, leftover("word") + usage},
      {{"-a", "A", "-s", "S", "-z", "1"}, 1, size_error},
      {{"-a", "A", "-s", "S", "-z", "1 MB"}, 1, size_error},
      {{"-a", "A", "-s", "S", "-z", "16777216T"}, 1, size_error},
      // The size is checked before the worker count.
      {{"-a", "A", "-s", "S", "-z", "0K", "-t", "0"}, 1, size_error},
      {{"-a", "A", "-s", "S", "-b", "a/b"}, 1, bucket("\"a/b\"")},
      {{"-a", "A", "-s", "S", "-b", "b?x=1"}, 1, bucket("\"b?x=1\"")},
      {{"-a", "A", "-s", "S", "-b", "b#1"}, 1, bucket("\"b#1\"")},
      {{"-a", "A", "-s", "S", "-b", "b%2F"}, 1, bucket("\"b%2F\"")},
      {{"-a", "A", "-s", "S", "-b", "my bucket"}, 1, bucket("\"my bucket\"")},
      {{"-a", "A", "-s", "S", "-b", "b\tx"}, 1, bucket("\"b\\tx\"")},
      {{"-a", "A", "-s", "S", "-b", "b\x01\x7f"}, 1, bucket("\"b\\x01\\x7f\"")},
      // Names that the stores judge themselves go through.
      {{"-a", "A", "-s", "S", "-b", "My_Bucket.x-y", "-t", "2"}, 0, ""},
      {{"-a", "A", "-s", "S", "-t", "0"},
       1,
       "FATAL: Invalid -t argument for number of threads: 0 (must be between 1 and 2147483647)\n"},
      {{"-a", "A", "-s", "S", "-t", "-3"},
       1,
       "FATAL: Invalid -t argument for number of threads: -3 (must be between 1 and "
       "2147483647)\n"},
      {{"-a", "A", "-s", "S", "-t", "2147483648", "-d", "9223372037"},
       1,
       "FATAL: Invalid -t argument for number of threads: 2147483648 (must be between 1 and "
       "2147483647)\n"},
      {{"-a", "A", "-s", "S", "-d", "9223372037"},
       1,
       "FATAL: Invalid -d argument for duration: 9223372037 seconds is too long\n"},
      {{"-a", "A", "-s", "S", "-d", "-9223372037"},
       1,
       "FATAL: Invalid -d argument for duration: -9223372037 seconds is too long\n"},
      {{"-a", "A", "-s", "S", "-u", "http://u:p/ss@127.0.0.1:9000"},
       1,
       "FATAL: Invalid -u argument for endpoint http://u:***@127.0.0.1:9000: a \"/\", \"?\" or "
       "\"#\" before its last \"@\" (percent-encode them in a password)\n"},
  };
  for (const ExitCase& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += "[" + arg + "] ";
    SCOPED_TRACE(trace);
    const std::string pattern =
        "^" + std::string(c.status == 1 ? kStamp : "") + literal(c.err) + "$";
    EXPECT_EXIT(
        {
          Argv argv(c.args);
          parseCommandLine(argv.argc(), argv.argv());
          std::exit(0);
        },
        testing::ExitedWithCode(c.status), pattern);
  }
}

TEST(ParseCommandLine, FillsTheRunParametersAndStarsOutTheSecret) {
  Argv argv({"-a", "AK", "-s", "secret", "-u", "http://127.0.0.1:9000", "-b", "b1", "-z", " 10mb ",
             "-t", "2147483647", "-d", "-9223372036", "-l", "0", "--"});
  parseCommandLine(argv.argc(), argv.argv());
  const RunParameters& p = run_parameters;
  EXPECT_EQ(p.access_key, "AK");
  EXPECT_EQ(p.secret_key, "secret");
  EXPECT_EQ(p.url_host, "http://127.0.0.1:9000");
  EXPECT_EQ(p.url_shown, "http://127.0.0.1:9000");
  EXPECT_EQ(p.bucket, "b1");
  EXPECT_EQ(p.object_size_text, " 10mb ");
  EXPECT_EQ(p.object_size, 10485760u);
  EXPECT_EQ(p.threads, INT_MAX);
  EXPECT_EQ(p.duration_secs, -9223372036);
  EXPECT_EQ(p.loops, 0);
  EXPECT_EQ(argv.arg(4), "******");
  EXPECT_EQ(argv.arg(2), "AK");

  // Every -u loses its password from the visible arguments, every -s its value; the -u kept loses
  // its user information.
  Argv endpoint({"-a", "AK", "-s", "S1", "-u", "http://u:first@h1", "--u=http://me:p@ss@h2:9000/",
                 "-s", "S2"});
  parseCommandLine(endpoint.argc(), endpoint.argv());
  EXPECT_EQ(run_parameters.url_host, "http://h2:9000/");
  EXPECT_EQ(run_parameters.url_shown, "http://me:***@h2:9000/");
  EXPECT_EQ(endpoint.arg(6), "http://u:*****@h1");
  EXPECT_EQ(endpoint.arg(7), "--u=http://me:****@h2:9000/");
  EXPECT_EQ(endpoint.arg(4), "**");  // an earlier -s too
  EXPECT_EQ(endpoint.arg(9), "**");

  Argv inline_value({"-a", "AK", "--s=pw"});
  parseCommandLine(inline_value.argc(), inline_value.argv());
  EXPECT_EQ(run_parameters.secret_key, "pw");
  EXPECT_EQ(inline_value.arg(3), "--s=**");
  EXPECT_EQ(run_parameters.object_size, 1048576u);
}

// What ps shows: the test binary runs itself with a secret on its command line, and the copy
// reads its own /proc/self/cmdline after parseCommandLine.
TEST(ParseCommandLine, SecretIsGoneFromProcSelfCmdline) {
  if (std::getenv("KB_CLI_CMDLINE_CHILD") != nullptr) {
    int first = 1;
    while (first < process_argc && std::strcmp(process_argv[first], "-a") != 0) ++first;
    std::vector<char*> args = {process_argv[0]};
    args.insert(args.end(), process_argv + first, process_argv + process_argc);
    parseCommandLine(static_cast<int>(args.size()), args.data());
    std::string cmdline = fake::readFile("/proc/self/cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    std::printf("cmdline=[%s]\n", cmdline.c_str());
    return;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  fake::ProcessOptions options;
  options.env["KB_CLI_CMDLINE_CHILD"] = "1";
  options.timeout = std::chrono::seconds(20);
  const fake::ProcessResult child =
      fake::runProcess(self,
                       {"--gtest_filter=ParseCommandLine.SecretIsGoneFromProcSelfCmdline", "-a",
                        "AK", "-s", "s3cr3t-value", "-t", "2"},
                       options);
  ASSERT_EQ(child.exit_status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find(" -a AK -s ************ -t 2 ]"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("s3cr3t"), std::string::npos) << child.out;
}

}  // namespace
