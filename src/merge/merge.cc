/*
 * Adds up the runs of several clients phase by phase. mergeRuns() checks that the runs share their
 * parameters and that no run id comes twice, gathers the phase records by loop and phase, and has
 * finish() work out each group. finish() uses two spans: the union from the first start to the
 * last end, and the common window in which all clients were in the phase, whose operations
 * countInWindow() estimates. The result points into the given runs, which must outlive it.
 */
#include "merge/merge.h"

#include <algorithm>
#include <tuple>

namespace {

// Sorts the phases of a loop in mergeRuns(); by name, DELETE would come before PUT.
int phaseOrder(const std::string& phase) {
  if (phase == "PUT") return 0;
  if (phase == "GET") return 1;
  return 2;
}

std::string describe(const ResultsRun& r) {
  const RunParams& p = r.run.params;
  return r.file + " (client " + r.run.client + ", duration " + std::to_string(p.duration) +
         ", threads " + std::to_string(p.threads) + ", loops " + std::to_string(p.loops) +
         ", object size " + std::to_string(p.object_size) + ")";
}

bool sameParameters(const RunParams& a, const RunParams& b) {
  return std::tie(a.duration, a.threads, a.loops, a.object_size) ==
         std::tie(b.duration, b.threads, b.loops, b.object_size);
}

// Needs at least one client and runs once per phase, since the sums are added to what m already
// holds.
void finish(MergedPhase& m) {
  // Clients at 1000-5000 ms and 1200-5400 ms give a union of 4.4 s, a skew of 0.2 s and a common
  // window of 3.8 s. The skew warning starts above 5% of the union, here 0.22 s, so it stays off.
  int64_t latest_start = m.clients.front().phase->start_ms;
  int64_t earliest_end = m.clients.front().phase->end_ms;
  m.start_ms = latest_start;
  m.end_ms = earliest_end;
  double longest_own = 0;
  for (const ClientShare& c : m.clients) {
    const PhaseRecord& p = *c.phase;
    m.start_ms = std::min(m.start_ms, p.start_ms);
    m.end_ms = std::max(m.end_ms, p.end_ms);
    latest_start = std::max(latest_start, p.start_ms);
    earliest_end = std::min(earliest_end, p.end_ms);
    if (p.seconds > longest_own) longest_own = p.seconds;
    m.objects += p.objects;
    m.bytes += p.bytes;
    m.latency.add(p.histogram);
    m.slowdowns += p.slowdowns;
    for (const auto& [status, n] : p.failed) m.failed[status] += n;
  }
  // Wall-clock stamps are whole milliseconds; a client's own steady-clock time may be a little
  // longer, and the union must cover it.
  m.seconds = std::max(static_cast<double>(m.end_ms - m.start_ms) / 1000, longest_own);
  m.skew_seconds = static_cast<double>(latest_start - m.start_ms) / 1000;
  if (earliest_end > latest_start) {
    m.common_seconds = static_cast<double>(earliest_end - latest_start) / 1000;
    for (const ClientShare& c : m.clients) {
      m.common_operations += countInWindow(*c.phase, static_cast<double>(latest_start),
                                           static_cast<double>(earliest_end));
    }
  }
  m.skew_warning = m.skew_seconds > 0.05 * m.seconds;
}

}  // namespace

double countInWindow(const PhaseRecord& phase, double window_start_ms, double window_end_ms) {
  const double start = static_cast<double>(phase.start_ms);
  const double end = static_cast<double>(phase.end_ms);
  const double width = static_cast<double>(phase.interval_width_ms);
  double total = 0;
  const size_t n = phase.interval_counts.size();
  for (size_t i = 0; i < n; ++i) {
    const auto count = static_cast<double>(phase.interval_counts[i]);
    if (count == 0) continue;
    const double a = start + static_cast<double>(i) * width;
    // The last interval runs to the end of the phase, whatever the width says; max() keeps its
    // length from going negative.
    const double b = i + 1 == n ? std::max(end, a) : std::min(a + width, end);
    if (b <= a) {
      // An interval of no length (the phase ended at its start): its completions are at a.
      if (a >= window_start_ms && a <= window_end_ms) total += count;
      continue;
    }
    // Completions count as spread evenly over their interval: 10 in 2000-3000 ms with a window
    // from 2500 ms add 5.
    const double overlap = std::min(b, window_end_ms) - std::max(a, window_start_ms);
    if (overlap > 0) total += count * overlap / (b - a);
  }
  return total;
}

MergeOutcome mergeRuns(const std::vector<ResultsRun>& runs) {
  MergeOutcome out;
  // The code below takes the first run as the model for all others.
  if (runs.empty()) {
    out.error = "no runs to merge: the files hold no run record";
    return out;
  }
  std::map<std::string, const ResultsRun*> by_id;
  for (const ResultsRun& r : runs) {
    if (!sameParameters(r.run.params, runs.front().run.params)) {
      out.error = "runs with different parameters cannot be merged: " + describe(runs.front()) +
                  " and " + describe(r);
      return out;
    }
    // A failed emplace leaves the earlier run in place, so the error can name both spots.
    const auto [it, fresh] = by_id.emplace(r.run.run_id, &r);
    if (!fresh) {
      // The same run given twice would count its requests twice.
      out.error = "run " + r.run.run_id + " is in " + it->second->file + " line " +
                  std::to_string(it->second->line) + " and again in " + r.file + " line " +
                  std::to_string(r.line);
      return out;
    }
  }
  MergedRuns& m = out.merged;
  m.params = runs.front().run.params;
  std::map<std::pair<int64_t, int>, MergedPhase> phases;
  for (const ResultsRun& r : runs) {
    m.runs.push_back(&r);
    for (const PhaseRecord& p : r.phases) {
      MergedPhase& merged = phases[{p.loop, phaseOrder(p.phase)}];
      merged.loop = p.loop;
      merged.phase = p.phase;
      // A second record of the same run would add its counts twice; the run's address tells the
      // clients apart.
      for (const ClientShare& c : merged.clients) {
        if (c.run == &r) {
          out.error = r.file + ": run " + r.run.run_id + " has loop " + std::to_string(p.loop) +
                      " " + p.phase + " twice";
          return out;
        }
      }
      merged.clients.push_back({&r, &p});
    }
  }
  for (auto& [key, merged] : phases) {
    finish(merged);
    if (merged.phase == "PUT") m.upload_slowdowns += merged.slowdowns;
    if (merged.phase == "GET") m.download_slowdowns += merged.slowdowns;
    if (merged.phase == "DELETE") m.delete_slowdowns += merged.slowdowns;
    for (const auto& [status, n] : merged.failed) m.failed[status] += n;
    // The move comes last because the totals above still read merged.
    m.phases.push_back(std::move(merged));
  }
  return out;
}
