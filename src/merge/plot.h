#ifndef MERGE_PLOT_H_
#define MERGE_PLOT_H_

#include <string>

struct MergedRuns;

// A self-contained SVG document: per loop and phase, the operations per second in each interval
// over the phase (one thin line per client, a bold line for their sum), then the latency against
// the percentile on logarithmic scales (one line per loop and phase), each with axes, units and
// a legend. Every drawn line is a <polyline class="series ..."> with its name in data-series.
std::string plotSvg(const MergedRuns& merged);

#endif  // MERGE_PLOT_H_
