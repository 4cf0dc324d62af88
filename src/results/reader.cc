/*
 * Turns the lines of a results file back into runs, each gathering its phases and its end record.
 * readResults parses one line at a time and chooses a parse function by the record's type. Those
 * functions fetch fields through small typed accessors that throw BadRecord, which readResults
 * turns into an error text with file and line. A run record has to come before the phases and end
 * that carry its run_id, because a map from run_id to position finds the run to fill. Runs read
 * before an error stay in the result.
 */
#include "results/reader.h"

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

using Json = nlohmann::json;

// A record that does not have the shape of the format; the text names the field.
struct BadRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result refers into object, so the parsed line must stay alive while it is used.
const Json& field(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) throw BadRecord(std::string("no \"") + name + "\" field");
  return *it;
}

std::string text(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_string()) throw BadRecord(std::string("\"") + name + "\" is not a string");
  return value.get<std::string>();
}

int64_t integer(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_number_integer())
    throw BadRecord(std::string("\"") + name + "\" is not an integer");
  // The JSON library keeps non-negative integers as unsigned, so a value above INT64_MAX would
  // turn negative in the conversion below.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}) {
    throw BadRecord(std::string("\"") + name + "\" is out of range");
  }
  return value.get<int64_t>();
}

uint64_t count(const Json& value, const char* name) {
  // Accepts both of the library's integer forms as long as the value is not negative; 3.0 is a
  // floating-point number and is refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    throw BadRecord(std::string("\"") + name + "\" is not a count");
  }
  return value.get<uint64_t>();
}

uint64_t countField(const Json& object, const char* name) {
  return count(field(object, name), name);
}

// A number, or null for a rate that had no time to be measured in.
double real(const Json& object, const char* name) {
  const Json& value = field(object, name);
  // The writer puts null for any rate that is not finite, so null comes back as NaN.
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (!value.is_number()) throw BadRecord(std::string("\"") + name + "\" is not a number");
  return value.get<double>();
}

const Json& object(const Json& parent, const char* name) {
  const Json& value = field(parent, name);
  if (!value.is_object()) throw BadRecord(std::string("\"") + name + "\" is not an object");
  return value;
}

RunRecord parseRun(const Json& j) {
  RunRecord r;
  r.format = static_cast<int>(integer(j, "format"));
  // Checked before the other fields, so a file in another format is reported as such and not as
  // one with a missing field.
  if (r.format != kResultsFormat) {
    throw BadRecord("format " + std::to_string(r.format) + " is not known (this reader knows " +
                    std::to_string(kResultsFormat) + ")");
  }
  r.tool = text(j, "tool");
  r.version = text(j, "version");
  r.client = text(j, "client");
  r.run_id = text(j, "run_id");
  r.start_ms = integer(j, "start_ms");
  const Json& p = object(j, "params");
  r.params.url = text(p, "url");
  r.params.bucket = text(p, "bucket");
  r.params.duration = integer(p, "duration");
  r.params.threads = integer(p, "threads");
  r.params.loops = integer(p, "loops");
  r.params.object_size = countField(p, "object_size");
  return r;
}

// Checks fields while filling the record. A throw drops the partly filled record, so a run only
// ever receives phases that parsed completely.
PhaseRecord parsePhase(const Json& j) {
  PhaseRecord r;
  r.run_id = text(j, "run_id");
  r.client = text(j, "client");
  r.loop = integer(j, "loop");
  r.phase = text(j, "phase");
  if (r.phase != "PUT" && r.phase != "GET" && r.phase != "DELETE") {
    throw BadRecord("\"phase\" is \"" + r.phase + "\", not PUT, GET or DELETE");
  }
  r.start_ms = integer(j, "start_ms");
  r.end_ms = integer(j, "end_ms");
  if (r.end_ms < r.start_ms) throw BadRecord("\"end_ms\" is before \"start_ms\"");
  r.seconds = real(j, "seconds");
  r.objects = integer(j, "objects");
  r.bytes = countField(j, "bytes");
  r.ops_per_sec = real(j, "ops_per_sec");
  r.bytes_per_sec = real(j, "bytes_per_sec");
  r.slowdowns = integer(j, "slowdowns");
  for (const auto& [status, n] : object(j, "failed").items()) {
    r.failed[status] = static_cast<int64_t>(count(n, "failed"));
  }
  // Added after the first files were written: optional.
  if (j.contains("statuses")) {
    for (const auto& [status, n] : object(j, "statuses").items()) {
      r.statuses[status] = static_cast<int64_t>(count(n, "statuses"));
    }
  }
  const Json& histogram = object(j, "histogram");
  const std::string layout = text(histogram, "layout");
  if (layout != kHistogramLayout) {
    throw BadRecord("histogram layout \"" + layout + "\" is not known (this reader knows \"" +
                    kHistogramLayout + "\")");
  }
  const Json& buckets = field(histogram, "buckets");
  if (!buckets.is_array()) throw BadRecord("\"buckets\" is not an array");
  for (const Json& pair : buckets) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer()) {
      throw BadRecord("a histogram bucket is not an [index, count] pair");
    }
    const int64_t index = pair[0].get<int64_t>();
    // addBucket indexes its array without a check, so the range has to be settled here.
    if (index < 0 || index >= kHistogramBuckets) {
      throw BadRecord("histogram bucket index " + std::to_string(index) + " is out of range");
    }
    r.histogram.addBucket(static_cast<int>(index), count(pair[1], "buckets"));
  }
  // phaseLine leaves latency_ms out when the histogram is empty, so it is demanded only when there
  // are counts; otherwise sum and maximum stay 0.
  if (r.histogram.count() > 0) {
    const Json& latency = object(j, "latency_ms");
    const double mean = real(latency, "mean");
    // The condition below is a negated conjunction so that NaN, which real returns for null, fails
    // it too. The limit of 9e12 ms is 9e18 ns, below INT64_MAX (about 9.22e18), which keeps
    // llround in range.
    const double max = real(latency, "max");
    // Both in milliseconds; the maximum must fit the histogram's nanoseconds.
    if (!(max >= 0 && max < 9e12 && mean >= 0 && mean <= max)) {
      throw BadRecord("\"latency_ms\" has no usable mean and max");
    }
    // The file holds the mean, not the sum, so the sum is rebuilt: 2.5 ms over 4 requests gives
    // 2.5 * 1e6 * 4 = 10000000 ns.
    const double sum = mean * 1e6 * static_cast<double>(r.histogram.count());
    // 1.8e19 is just under 2^64 (about 1.845e19). Larger sums saturate, because converting an
    // out-of-range double to uint64_t is undefined.
    r.histogram.setSumAndMax(sum < 1.8e19 ? static_cast<uint64_t>(std::round(sum)) : UINT64_MAX,
                             std::llround(max * 1e6));
  }
  const Json& intervals = object(j, "intervals");
  r.interval_width_ms = integer(intervals, "width_ms");
  if (r.interval_width_ms <= 0) throw BadRecord("\"width_ms\" is not positive");
  const Json& counts = field(intervals, "counts");
  if (!counts.is_array()) throw BadRecord("\"counts\" is not an array");
  for (const Json& n : counts) r.interval_counts.push_back(count(n, "counts"));
  return r;
}

EndRecord parseEnd(const Json& j) {
  EndRecord r;
  r.run_id = text(j, "run_id");
  r.client = text(j, "client");
  const Json& completed = field(j, "completed");
  if (!completed.is_boolean()) throw BadRecord("\"completed\" is not true or false");
  r.completed = completed.get<bool>();
  r.exit_status = static_cast<int>(integer(j, "exit_status"));
  const Json& s = object(j, "slowdowns");
  r.upload_slowdowns = integer(s, "upload");
  r.download_slowdowns = integer(s, "download");
  r.delete_slowdowns = integer(s, "delete");
  return r;
}

}  // namespace

ResultsReading readResults(std::istream& in, const std::string& name) {
  ResultsReading out;
  std::map<std::string, size_t> run_index;  // run_id -> index in out.runs
  std::string line;
  // A line that did not parse, waiting for the next one to tell whether it was torn.
  int torn = 0;
  // Blank lines are counted too, so the numbers in messages match the lines of the file.
  for (int number = 1; std::getline(in, line); ++number) {
    const bool whole = !in.eof();  // getline stopped at a line feed
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = name + " line " + std::to_string(number) + ": ";
    // With exceptions turned off a broken line yields a discarded value, which lets the code below
    // decide whether it was torn. A last record lacking only its line feed still parses and is
    // kept.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      if (!whole) {
        out.warnings.push_back(where + "truncated last line skipped");
        break;
      }
      // Two broken lines in a row are damage. Leaving the loop with torn still set makes the code
      // after it report the first of them.
      if (torn != 0) break;
      torn = number;
      continue;
    }
    try {
      if (!j.is_object()) throw BadRecord("not a JSON object");
      // A record without a type is an error, while one with an unknown type matches no branch
      // below and is passed over.
      const std::string type = text(j, "type");
      if (torn != 0) {
        // A later run appended to the file of a client killed mid-write: the writer ended the
        // torn line before it began. Anything else after a broken line is damage.
        if (type != "run") break;
        out.warnings.push_back(name + " line " + std::to_string(torn) +
                               ": truncated record before a new run skipped");
        torn = 0;
      }
      if (type == "run") {
        ResultsRun run;
        run.file = name;
        run.line = number;
        run.run = parseRun(j);
        if (run_index.count(run.run.run_id) != 0) {
          throw BadRecord("run " + run.run.run_id + " begins a second time");
        }
        // Taken before push_back, so size() is the index the run is about to get. An index stays
        // valid when the vector grows, where a pointer might not.
        run_index[run.run.run_id] = out.runs.size();
        out.runs.push_back(std::move(run));
      } else if (type == "phase" || type == "end") {
        const std::string run_id = text(j, "run_id");
        const auto it = run_index.find(run_id);
        if (it == run_index.end()) throw BadRecord("run " + run_id + " has no run record before");
        ResultsRun& run = out.runs[it->second];
        if (type == "phase") {
          run.phases.push_back(parsePhase(j));
        } else {
          // A second end record for the same run replaces the first.
          run.end = parseEnd(j);
        }
      }
    } catch (const BadRecord& e) {
      out.error = where + e.what();
      return out;
    } catch (const nlohmann::json::exception& e) {
      out.error = where + e.what();
      return out;
    }
  }
  // Still set when nothing but blank lines followed the broken line, or when the loop stopped at
  // what came next. Such a line had its line feed, so it does not count as a truncated last line.
  if (torn != 0) {
    out.error = name + " line " + std::to_string(torn) + ": not a JSON record";
  } else if (in.bad()) {
    out.error = name + ": read error";
  }
  return out;
}
