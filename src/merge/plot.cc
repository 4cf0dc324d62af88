/*
 * Draws merged benchmark results as one SVG string, a stack of panels of equal height. Each loop
 * and phase gets a throughput panel, and one latency panel for all phases closes the stack. A
 * panel first collects its curves in data units, tracking the extremes, then picks an axis range
 * from them and builds the Frame that maps data to drawing units. Axes are appended before curves,
 * since SVG paints in document order and the grid must lie beneath. The drawing functions share no
 * state but the string they append to, and the merged data is only read.
 */
#include "merge/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "merge/merge.h"

namespace {

// The plot area is what the two margins leave: 960 - 80 - 200 = 680 units wide.
constexpr double kWidth = 960;
constexpr double kLeft = 80;    // room for the y labels
constexpr double kRight = 200;  // room for the legend
// The plot ends 210 units into the panel and the x title sits 32 lower, at 242, so a taller plot
// needs a taller panel too.
constexpr double kPanelHeight = 260;
constexpr double kPlotTop = 40;  // within a panel, below its title
constexpr double kPlotHeight = 170;
constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                    "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};
constexpr size_t kColours = sizeof kPalette / sizeof kPalette[0];

// Formats a coordinate. Two decimals are a hundredth of a drawing unit and keep long point lists
// short.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// Formats a tick value. Ten significant digits hide binary residue, so 3 * 0.1 reads 0.3, and %g
// drops trailing zeros, so 10 stays 10.
std::string label(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Makes text fit for both element content and double-quoted attributes. Bytes from 0x80 up pass
// unchanged, so UTF-8 names survive; the cast to unsigned char keeps them from counting as
// negative, and thus as control characters, where char is signed.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '?';  // control characters are not allowed in XML, and a JSON label may hold any
    } else {
      out += c;
    }
  }
  return out;
}

// A step of 1, 2 or 5 times a power of ten giving about five ticks up to max.
double tickStep(double max) {
  // The logarithm below needs a positive value; a phase without completions arrives here with 0.
  if (max <= 0) return 1;
  const double rough = max / 5;
  const double power = std::pow(10, std::floor(std::log10(rough)));
  // For max 12, rough is 2.4 and power 1, so 1 and 2 are too small and the step is 5. For max 40,
  // rough is 8, no factor reaches it, and the step is 10.
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}

// A position in data units; Frame turns it into drawing units only when the line is written.
struct Point {
  double x, y;
};

// One curve and its legend entry. The name is kept raw and escaped on output; the colour is
// written as it is, so it must be a valid SVG colour.
struct Series {
  std::string name;
  std::string colour;
  bool bold;
  std::vector<Point> points;
};

// Axes, ticks and lines of one plot in the box (left, top, width, height) of data range
// [x0, x1] x [y0, y1]; ticks are given in data units with their labels.
struct Frame {
  double left, top, width, height;
  double x0, x1, y0, y1;
  // Both mappings divide by the data range, so x1 must differ from x0 and y1 from y0. The panels
  // ensure this by forcing a minimum range.
  double px(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  // SVG's y grows downwards, so larger values are subtracted from the bottom edge: y0 lands on the
  // bottom and y1 on the top.
  double py(double y) const { return top + height - (y - y0) / (y1 - y0) * height; }
};

void axes(std::string& svg, const Frame& f, const std::vector<std::pair<double, std::string>>& xt,
          const std::vector<std::pair<double, std::string>>& yt, const std::string& x_title,
          const std::string& y_title) {
  svg += "<g class=\"axes\" stroke=\"#000\" stroke-width=\"1\">";
  svg += "<line x1=\"" + number(f.left) + "\" y1=\"" + number(f.top + f.height) + "\" x2=\"" +
         number(f.left + f.width) + "\" y2=\"" + number(f.top + f.height) + "\"/>";
  svg += "<line x1=\"" + number(f.left) + "\" y1=\"" + number(f.top) + "\" x2=\"" + number(f.left) +
         "\" y2=\"" + number(f.top + f.height) + "\"/></g>\n";
  svg += "<g font-family=\"sans-serif\" font-size=\"11\" fill=\"#000\">";
  for (const auto& [x, text] : xt) {
    const double px = f.px(x);
    svg += "<line x1=\"" + number(px) + "\" y1=\"" + number(f.top + f.height) + "\" x2=\"" +
           number(px) + "\" y2=\"" + number(f.top + f.height + 4) + "\" stroke=\"#000\"/>";
    svg += "<text x=\"" + number(px) + "\" y=\"" + number(f.top + f.height + 16) +
           "\" text-anchor=\"middle\">" + escaped(text) + "</text>";
  }
  for (const auto& [y, text] : yt) {
    const double py = f.py(y);
    svg += "<line x1=\"" + number(f.left) + "\" y1=\"" + number(py) + "\" x2=\"" +
           number(f.left + f.width) + "\" y2=\"" + number(py) + "\" stroke=\"#ddd\"/>";
    svg += "<text x=\"" + number(f.left - 6) + "\" y=\"" + number(py + 4) +
           "\" text-anchor=\"end\">" + escaped(text) + "</text>";
  }
  svg += "<text x=\"" + number(f.left + f.width / 2) + "\" y=\"" + number(f.top + f.height + 32) +
         "\" text-anchor=\"middle\">" + escaped(x_title) + "</text>";
  // The translation comes first, so the title turns about its own anchor and not about the
  // drawing's origin.
  svg += "<text transform=\"translate(" + number(f.left - 56) + " " + number(f.top + f.height / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + escaped(y_title) + "</text></g>\n";
}

// Later series are painted over earlier ones, which is why the sum is added last.
void lines(std::string& svg, const Frame& f, const std::vector<Series>& series) {
  for (const Series& s : series) {
    svg += "<polyline class=\"series" + std::string(s.bold ? " sum" : "") + "\" data-series=\"" +
           escaped(s.name) + "\" fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"" +
           (s.bold ? "3.5" : "2") + "\" stroke-linejoin=\"round\" points=\"";
    for (const Point& p : s.points) svg += number(f.px(p.x)) + "," + number(f.py(p.y)) + " ";
    svg += "\"/>\n";
  }
  // The legend, right of the plot.
  double y = f.top + 6;
  svg += "<g class=\"legend\" font-family=\"sans-serif\" font-size=\"11\">";
  for (const Series& s : series) {
    const double x = f.left + f.width + 16;
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(y) + "\" x2=\"" + number(x + 22) +
           "\" y2=\"" + number(y) + "\" stroke=\"" + s.colour + "\" stroke-width=\"" +
           (s.bold ? "3.5" : "2") + "\"/><text x=\"" + number(x + 28) + "\" y=\"" + number(y + 4) +
           "\">" + escaped(s.name) + "</text>";
    y += 15;
  }
  svg += "</g>\n";
}

// Needs at least one client, because the first one's interval width sets the grid of the sum. That
// width must be positive, as it is a divisor.
void throughputPanel(std::string& svg, const MergedPhase& m, double top) {
  std::vector<Series> series;
  double y_max = 0;
  const auto origin = static_cast<double>(m.start_ms);
  for (size_t c = 0; c < m.clients.size(); ++c) {
    const PhaseRecord& p = *m.clients[c].phase;
    Series s{m.clients[c].run->run.client, kPalette[c % kColours], false, {}};
    const auto width = static_cast<double>(p.interval_width_ms);
    for (size_t i = 0; i < p.interval_counts.size(); ++i) {
      const double a = static_cast<double>(p.start_ms) + static_cast<double>(i) * width;
      // The interval is cut at the phase's end, so a short last one is not shown as a drop: with
      // 1000 ms intervals and an end at 2500 ms, 40 completions in the third give 80 per second,
      // not 40. Taking at least a + 1 keeps the divisor above zero when the phase ends at or
      // before a.
      const double b = std::min(a + width, std::max(static_cast<double>(p.end_ms), a + 1));
      const double rate = static_cast<double>(p.interval_counts[i]) / ((b - a) / 1000);
      // Each rate is drawn at its interval's middle, on the clock of the earliest start, so a
      // client that started late begins further right.
      s.points.push_back({((a + b) / 2 - origin) / 1000, rate});
      y_max = std::max(y_max, rate);
    }
    series.push_back(std::move(s));
  }
  // The sum on one grid from the earliest start, each client's counts spread over it pro rata.
  Series sum{"sum of " + std::to_string(m.clients.size()) + " clients", "#000", true, {}};
  const auto width = static_cast<double>(m.clients.front().phase->interval_width_ms);
  const auto end = static_cast<double>(m.end_ms);
  // Clients whose phases lie far apart would need a huge grid; a coarser one draws the same.
  constexpr double kMaxCells = 2000;
  const double cells = std::ceil((end - origin) / width);
  // The step stays a whole multiple of the interval width: 5000 cells give ceil(2.5) = 3, so 3000
  // ms for 1000 ms intervals and 1667 steps.
  const double step = width * std::max(1.0, std::ceil(cells / kMaxCells));
  const auto steps = static_cast<int64_t>(std::ceil((end - origin) / step));
  for (int64_t k = 0; k < steps; ++k) {
    const double a = origin + static_cast<double>(k) * step;
    // The last cell may be shorter, and the rate is divided by its real length.
    const double b = std::min(a + step, end);
    double count = 0;
    for (const ClientShare& c : m.clients) count += countInWindow(*c.phase, a, b);
    const double rate = count / ((b - a) / 1000);
    sum.points.push_back({((a + b) / 2 - origin) / 1000, rate});
    y_max = std::max(y_max, rate);
  }
  series.push_back(std::move(sum));

  const double x_max = std::max(m.seconds, 0.001);
  const double y_step = tickStep(y_max);
  // Rounds up to a whole tick, so 12 with step 5 gives 15. At least one step is kept, so that an
  // all-zero panel still has a range.
  const double y_top = std::max(y_step, std::ceil(y_max / y_step) * y_step);
  const Frame f{kLeft, top + kPlotTop, kWidth - kLeft - kRight, kPlotHeight, 0, x_max, 0, y_top};
  std::vector<std::pair<double, std::string>> xt, yt;
  const double x_step = tickStep(x_max);
  // Ticks are multiplied out, not summed, so rounding errors do not build up; the small allowance
  // keeps a tick that falls right on the end.
  for (int k = 0; k * x_step <= x_max + 1e-9; ++k) xt.push_back({k * x_step, label(k * x_step)});
  for (int k = 0; k * y_step <= y_top + 1e-9; ++k) yt.push_back({k * y_step, label(k * y_step)});
  svg += "<text x=\"" + number(kLeft) + "\" y=\"" + number(top + 24) +
         "\" font-family=\"sans-serif\" font-size=\"14\" font-weight=\"bold\">Loop " +
         std::to_string(m.loop) + " " + m.phase + ": operations per " + label(width / 1000) +
         " s interval</text>\n";
  axes(svg, f, xt, yt, "seconds since the first client's start", "operations/sec");
  lines(svg, f, series);
}

// Percentiles sampled evenly on the scale log10(1 / (1 - q)): 0 %, 90 %, 99 %, ... 99.999 %.
constexpr int kStepsPerDecade = 20;
// The axis labels in latencyPanel hold one name per decade plus 0%, so the two must change
// together.
constexpr int kDecades = 5;

// Each unit of x adds a nine: x = 1 is the 90th percentile and x = 2 the 99th, which gives the
// slow tail as much room as the bulk.
void latencyPanel(std::string& svg, const MergedRuns& merged, double top) {
  std::vector<Series> series;
  // Starting from the opposite infinities lets the first sample set both bounds.
  double y_low = std::numeric_limits<double>::infinity();
  double y_high = -y_low;
  size_t colour = 0;
  for (const MergedPhase& m : merged.phases) {
    // Skipped phases take no colour, since the index advances only for drawn ones.
    if (m.latency.count() == 0) continue;
    Series s{
        "Loop " + std::to_string(m.loop) + " " + m.phase, kPalette[colour++ % kColours], false, {}};
    const double n = static_cast<double>(m.latency.count());
    for (int j = 0; j <= kStepsPerDecade * kDecades; ++j) {
      const double x = static_cast<double>(j) / kStepsPerDecade;
      const double tail = std::pow(10, -x);  // 1 - q
      // Past the last rank every percentile is the maximum; end the line there.
      const bool last = tail * n < 1 || j == kStepsPerDecade * kDecades;
      // With 500 requests the tail first holds less than one request at j = 54, so that line ends
      // at x = 2.7 with the maximum.
      const double ns = last ? static_cast<double>(m.latency.maxNanoseconds())
                             : m.latency.percentileNanoseconds((1 - tail) * 100);
      // The floor of 1 ns keeps the logarithm finite; 2,000,000 ns is 2 ms and gives about 0.3.
      const double y = std::log10(std::max(ns, 1.0) / 1e6);
      s.points.push_back({x, y});
      y_low = std::min(y_low, y);
      y_high = std::max(y_high, y);
      if (last) break;
    }
    series.push_back(std::move(s));
  }
  svg += "<text x=\"" + number(kLeft) + "\" y=\"" + number(top + 24) +
         "\" font-family=\"sans-serif\" font-size=\"14\" font-weight=\"bold\">Latency by "
         "percentile (logarithmic scales)</text>\n";
  // Without samples the bounds are still infinite and no axis can be built from them.
  if (series.empty()) {
    svg += "<text x=\"" + number(kLeft) + "\" y=\"" + number(top + 60) +
           "\" font-family=\"sans-serif\" font-size=\"12\">no requests</text>\n";
    return;
  }
  // The axis covers whole decades: 0.3 to 45 ms gives -1 to 2, drawn as 0.1 to 100 ms. When all
  // samples are exactly 1 ms, both bounds round to 0 and the upper becomes 1.
  const double y0 = std::floor(y_low);
  const double y1 = std::max(std::ceil(y_high), y0 + 1);
  const Frame f{kLeft, top + kPlotTop, kWidth - kLeft - kRight, kPlotHeight, 0, kDecades, y0, y1};
  std::vector<std::pair<double, std::string>> xt, yt;
  const char* names[] = {"0%", "90%", "99%", "99.9%", "99.99%", "99.999%"};
  for (int d = 0; d <= kDecades; ++d) xt.push_back({d, names[d]});
  for (int k = 0; y0 + k <= y1 + 1e-9; ++k) yt.push_back({y0 + k, label(std::pow(10, y0 + k))});
  axes(svg, f, xt, yt, "percentile", "latency, ms");
  lines(svg, f, series);
}

}  // namespace

std::string plotSvg(const MergedRuns& merged) {
  // One panel per phase plus the latency panel, with 10 units above and below: three phases give
  // 260 * 4 + 20 = 1060.
  const double height = kPanelHeight * static_cast<double>(merged.phases.size() + 1) + 20;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
         number(height) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(height) + "\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  double top = 10;
  for (const MergedPhase& m : merged.phases) {
    throughputPanel(svg, m, top);
    top += kPanelHeight;
  }
  latencyPanel(svg, merged, top);
  svg += "</svg>\n";
  return svg;
}
