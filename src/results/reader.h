#ifndef RESULTS_READER_H_
#define RESULTS_READER_H_

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "results/records.h"

// One run of one client as read back: its run record, its phases in file order, its end record
// when it got that far, and the file it came from.
struct ResultsRun {
  std::string file;
  int line = 0;  // of the run record
  RunRecord run;
  std::vector<PhaseRecord> phases;
  std::optional<EndRecord> end;
};

struct ResultsReading {
  std::vector<ResultsRun> runs;
  std::vector<std::string> warnings;  // "FILE line N: ..." for a truncated last line skipped
  std::string error;                  // "FILE line N: ..."; empty when the file was read whole
};

// Reads the records of a results file named name (the name only goes into messages). A line that
// is not a valid record is an error naming the file and line, except the torn record a client
// killed mid-write leaves behind: the last line without its line feed, or a broken line followed
// by a new run's record (a later run appended to the file). Those are skipped with a warning.
// Blank lines, unknown record types and unknown fields are ignored.
ResultsReading readResults(std::istream& in, const std::string& name);

#endif  // RESULTS_READER_H_
