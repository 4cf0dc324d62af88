/*
 * Turns argv into the global run_parameters, or ends the process with a message. scanOptions
 * matches the words against the kOptions table and reports what it found without exiting or
 * touching argv. parseCommandLine then deals with help, errors and leftover words, checks the
 * values, and stars out credentials in argv, for which the scan also returns the positions of
 * secret and endpoint values. run_parameters is assigned last, so a command line that fails a
 * check never reaches it.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cli/endpoint_userinfo.h"
#include "report/fatal.h"
#include "report/write_all.h"

namespace {

constexpr const char* kFlagSetName = "myflag";

// Seconds beyond this many overflow a signed 64-bit count of nanoseconds.
constexpr int64_t kMaxDurationSecs = INT64_MAX / 1000000000;

// Selects how scanOptions reads the value and which type word usageText prints.
enum class Kind { kText, kInteger };

// One option and the RunParameters field it fills. Exactly one of text and integer is set, the one
// that kind names: scanOptions and usageText go by kind without testing the pointer, so a
// mismatched row would go through a null member pointer.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* usage;
  std::string RunParameters::*text = nullptr;
  int64_t RunParameters::*integer = nullptr;
};

// In the order of definition; usageText() sorts by name.
const OptionDef kOptions[] = {
    {"a", Kind::kText, "Access key", &RunParameters::access_key},
    {"s", Kind::kText, "Secret key", &RunParameters::secret_key},
    {"u", Kind::kText, "URL for host with method prefix", &RunParameters::url_host},
    {"b", Kind::kText, "Bucket for testing", &RunParameters::bucket},
    {"d", Kind::kInteger, "Duration of each test in seconds", nullptr,
     &RunParameters::duration_secs},
    {"t", Kind::kInteger, "Number of threads to run", nullptr, &RunParameters::threads},
    {"l", Kind::kInteger, "Number of times to repeat test", nullptr, &RunParameters::loops},
    {"z", Kind::kText, "Size of objects in bytes with postfix K, M, and G",
     &RunParameters::object_size_text},
};

// Names match exactly, case included; null means that the option is unknown.
const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

bool isDigitOf(char c, int base) {
  if (base == 16) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // Serves octal and decimal alike: in base 8 the bound is the character 8 itself, so 8 and 9 are
  // refused.
  return c >= '0' && c < '0' + base;
}

// Meaningful only for characters that isDigitOf has accepted; no other input is detected.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The value in double quotes, with '"', '\\' and every byte outside printable ASCII escaped, so
// that a message line never carries raw control bytes to the terminal.
std::string quote(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(ch);
        } else {
          // Always two hex digits: byte 0x1b becomes \x1b. c is unsigned, so the shift gives an
          // index from 0 to 15.
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Reads a signed 64-bit integer: optional sign, then 0x/0X hex, 0-led octal or decimal, with
// nothing around it. On failure returns false with the error text in *error.
bool parseInteger(std::string_view text, int64_t* value, std::string* error) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The prefix picks the base and is cut off: 0x1F reads as 31 and 010 as 8. A lone 0 is too short
  // for the octal branch and stays decimal.
  int base = 10;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[0] == '0') {
    base = 8;
    rest.remove_prefix(1);
  }
  // all_of is true for an empty range, so the empty test is what refuses a bare sign or a bare 0x.
  const bool syntax_ok = !rest.empty() && std::all_of(rest.begin(), rest.end(), [base](char c) {
    return isDigitOf(c, base);
  });
  if (!syntax_ok) {
    *error = "invalid integer " + quote(text) + ": invalid syntax";
    return false;
  }
  // The magnitude may reach 2^63 for a negative value.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  // Collected unsigned because 2^63, the magnitude of the lowest value, does not fit int64_t; the
  // sign is applied after the loop.
  uint64_t magnitude = 0;
  for (const char c : rest) {
    const auto digit = static_cast<uint64_t>(digitValue(c));
    // Tested before multiplying, so the product cannot wrap. For a positive decimal, the magnitude
    // 922337203685477580 may still take the digit 7, giving INT64_MAX, but not 8.
    if (magnitude > (limit - digit) / static_cast<uint64_t>(base)) {
      *error = "invalid integer " + quote(text) + ": value out of range";
      return false;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

[[noreturn]] void exitWithUsage(const std::string& message_line) {
  // _Exit does not flush stdio buffers, so pending output has to be written out here.
  std::fflush(stdout);
  // In one piece, so the message and the usage text arrive as one block.
  writeAll(STDERR_FILENO, message_line + usageText());
  std::_Exit(2);
}

}  // namespace

// Stops at the first error, at a help request or at the first word that is no option. A repeated
// option overwrites the earlier value, but the position of each secret is kept: -s x -s y leaves y
// as the key and two entries to star out.
ScanResult scanOptions(const std::vector<std::string>& args) {
  ScanResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone dash counts as an ordinary word, and so does an empty argument.
    if (arg.size() < 2 || arg[0] != '-') {
      result.leftover = i;
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      // "--" ends the options and is consumed with them.
      if (arg.size() == 2) {
        // leftover stays unset when nothing follows the double dash.
        if (i + 1 < args.size()) result.leftover = i + 1;
        break;
      }
      dashes = 2;
    }
    // Not empty, since the length tests above leave at least one character after the dashes;
    // name[0] relies on this.
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      result.error = "bad flag syntax: " + arg;
      return result;
    }
    std::string_view value;
    bool has_value = false;
    size_t value_offset = 0;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
      // Position of the value within the whole word, needed for starring it out: -s=abc gives 1 +
      // 1 + 1 = 3, and --s=abc gives 4.
      value_offset = dashes + eq + 1;
    }
    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      // Reached only when the table has no such name, so an option called h in kOptions would take
      // precedence.
      if (name == "h" || name == "help") {
        result.help = true;
      } else {
        result.error = "flag provided but not defined: -" + std::string(name);
      }
      return result;
    }
    size_t value_index = i;
    if (!has_value) {
      if (i + 1 >= args.size()) {
        result.error = "flag needs an argument: -" + std::string(name);
        return result;
      }
      // The next word is taken whatever it looks like: -d -5 passes -5, and -a -s makes -s the
      // access key. The value then starts at offset 0 of that word.
      value_index = ++i;
      value = args[value_index];
    }
    if (option->kind == Kind::kText) {
      result.params.*(option->text) = std::string(value);
      // Comparing the field and not the name keeps the recording right if the option is renamed in
      // the table.
      if (option->text == &RunParameters::secret_key) {
        result.secret_values.emplace_back(value_index, value_offset);
      } else if (option->text == &RunParameters::url_host) {
        result.endpoint_values.emplace_back(value_index, value_offset);
      }
    } else {
      int64_t number = 0;
      std::string error;
      if (!parseInteger(value, &number, &error)) {
        result.error =
            "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + error;
        return result;
      }
      result.params.*(option->integer) = number;
    }
  }
  return result;
}

// Returns the complete message, or an empty string when no character is refused, which includes an
// empty name.
std::string bucketNameProblem(std::string_view bucket) {
  for (const char ch : bucket) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below the space and pass for
    // control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '?' || c == '#' || c == '%' || c <= ' ' || c == 0x7f) {
      return "FATAL: Invalid -b argument for bucket name " + quote(bucket) +
             ": a bucket name may not contain \"/\", \"?\", \"#\", \"%\", white space or control "
             "characters, which would change the request path";
    }
  }
  return "";
}

std::string usageText() {
  // The defaults come from a default-constructed RunParameters, so the text follows the values a
  // run would really use. Empty and zero defaults are not printed.
  static const RunParameters defaults;
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& option : kOptions) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) {
    return std::strcmp(a->name, b->name) < 0;
  });
  std::string text = std::string("Usage of ") + kFlagSetName + ":\n";
  for (const OptionDef* option : sorted) {
    text += "  -";
    text += option->name;
    text += option->kind == Kind::kText ? " string" : " int";
    text += "\n    \t";
    text += option->usage;
    if (option->kind == Kind::kText) {
      const std::string& value = defaults.*(option->text);
      if (!value.empty()) text += " (default " + quote(value) + ")";
    } else {
      const int64_t value = defaults.*(option->integer);
      if (value != 0) text += " (default " + std::to_string(value) + ")";
    }
    text += "\n";
  }
  return text;
}

// Accepts digits followed directly by a unit: B, K, M, G or T in either case, the last four with
// an optional B. 1M gives 1048576 and 4kb gives 4096, while a bare 512 is refused because the unit
// is required.
std::optional<uint64_t> parseObjectSize(std::string_view text) {
  // ASCII white space only, whatever the locale (the command line links nothing of the HTTP
  // layer, where the other protocol-text helpers live).
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '-') return std::nullopt;  // matches, but never positive
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(digits);
  if (unit.empty() || unit.size() > 2) return std::nullopt;
  // Clearing this one bit turns k into K; only the two cases of a letter can reach its label
  // below.
  const char letter = static_cast<char>(unit[0] & ~0x20);  // ASCII upper case
  int shift = 0;
  switch (letter) {
    case 'B':
      shift = 0;
      break;
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case 'T':
      shift = 40;
      break;
    default:
      return std::nullopt;
  }
  // A second character must be a B, and only after K, M, G or T, so BB is refused.
  if (unit.size() == 2 && (letter == 'B' || (unit[1] != 'B' && unit[1] != 'b'))) {
    return std::nullopt;
  }
  uint64_t number = 0;
  for (const char c : text.substr(0, digits)) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since a wrapped number would look like a valid small size.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number == 0) return std::nullopt;
  // A byte count past 64 bits would silently wrap: it is the size error as well.
  if (shift > 0 && (number >> (64 - shift)) != 0) return std::nullopt;
  // No bits are lost after the test above: with T, 16777215 still fits, while 16777216 is 2^24 and
  // would become 2^64.
  return number << shift;
}

void parseCommandLine(int argc, char** argv) {
  // Copies without the program name, so args[i] is argv[i + 1]. Being copies, they and the
  // parameters keep their text when argv is starred out below.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ScanResult scan = scanOptions(args);
  if (scan.help) exitWithUsage("");
  if (!scan.error.empty()) exitWithUsage(scan.error + "\n");
  // A word after the options would otherwise be ignored with everything after it, and the run
  // would go on with defaults the user did not choose.
  if (scan.leftover) {
    exitWithUsage("korvane-bench: unexpected argument " + quote(args[*scan.leftover]) +
                  ": all options come before any other word, and korvane-bench takes none\n");
  }

  RunParameters& params = scan.params;
  // An option given with an empty value counts as missing too.
  if (params.access_key.empty()) fatalf("Missing argument -a for access key.");
  if (params.secret_key.empty()) fatalf("Missing argument -s for secret key.");
  const std::optional<uint64_t> size = parseObjectSize(params.object_size_text);
  if (!size) fatalf("Invalid -z argument for object size: %s", kObjectSizeError);
  // Relies on fatalf not returning, as size holds nothing when parsing failed.
  params.object_size = *size;
  // The message itself contains a percent sign, so it must not be passed as the format of fatalf.
  if (const std::string problem = bucketNameProblem(params.bucket); !problem.empty()) {
    fatal(problem);
  }
  // The counter of running workers is 32 bits wide, and no worker at all would measure nothing.
  if (params.threads < 1 || params.threads > INT32_MAX) {
    fatalf("FATAL: Invalid -t argument for number of threads: %lld (must be between 1 and %d)",
           static_cast<long long>(params.threads), INT32_MAX);
  }
  // Phase deadlines are kept in nanoseconds.
  if (params.duration_secs > kMaxDurationSecs || params.duration_secs < -kMaxDurationSecs) {
    fatalf("FATAL: Invalid -d argument for duration: %lld seconds is too long",
           static_cast<long long>(params.duration_secs));
  }
  if (endpointUserinfoIsAmbiguous(params.url_host)) {
    fatalf(
        "FATAL: Invalid -u argument for endpoint %s: a \"/\", \"?\" or \"#\" before its last "
        "\"@\" (percent-encode them in a password)",
        endpointShown(params.url_host).c_str());
  }
  // The form to show is derived from the URL as given, so it has to be taken before the next line
  // cuts the userinfo off.
  params.url_shown = endpointShown(params.url_host);
  params.url_host = endpointWithoutUserinfo(params.url_host);

  // Star out the secret in place, so ps and /proc/<pid>/cmdline show its length and nothing else;
  // the run parameters hold the only copy.
  for (const auto& [index, offset] : scan.secret_values) {
    char* arg = argv[index + 1];
    const size_t length = std::strlen(arg);
    // -s=abc becomes -s=***. An empty value, as in -s=, has offset and length both 3 and leaves
    // nothing to overwrite.
    if (offset < length) std::memset(arg + offset, '*', length - offset);
  }
  for (const auto& [index, offset] : scan.endpoint_values) {
    char* value = argv[index + 1] + offset;
    // Only the password is starred out, so the rest of the URL stays readable in ps. The two
    // positions count from the start of the URL, not of the word.
    if (const auto password = endpointPasswordBytes(value)) {
      std::memset(value + password->first, '*', password->second - password->first);
    }
  }
  run_parameters = std::move(params);
}
