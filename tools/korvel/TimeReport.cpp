/*
 * Turns the simulated phone's time records into one TimeReport value and renders that value as
 * JSON, plain text or an SVG picture. BuildTimeReport does the reading from the simulation: it
 * derives load samples from successive tick reads and merges clock changes that fall between the
 * same two reads. The three renderers take a finished report by const reference, so they can run
 * in any order and on the same report. The picture is built as a string: Panel maps seconds and
 * values to coordinates, StepPath makes the curves, and Axes and Draw append the markup.
 */
#include "TimeReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "LoadTrace.h"
#include "Text.h"

namespace korvel::cli {
namespace {

constexpr int32_t kReferenceKHz = 19200;

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Integer division and remainder keep the milliseconds exact where a double might round: 5 gives
// "0.005" and 1234567 gives "1234.567".
std::string Seconds(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

// Text already at or over the width comes back whole, so a long value pushes its row out of line
// but loses no digits. With right set the text is right-aligned, the padding going in front.
std::string Padded(std::string text, size_t width, bool right = true) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

nlohmann::json Speed(int32_t kHz) {
  nlohmann::json speed = {{"khz", kHz}};
  // A whole multiple is stored as a JSON integer, the rest as a floating-point number: 518400 kHz
  // gives 27, 9600 kHz gives 0.5.
  if (kHz % kReferenceKHz == 0) {
    speed["multiplier"] = kHz / kReferenceKHz;
  } else {
    speed["multiplier"] = static_cast<double>(kHz) / kReferenceKHz;
  }
  return speed;
}

// --- The picture ---------------------------------------------------------------

// A step of 1, 2 or 5 times a power of ten that cuts `span` into at most about `ticks` parts.
double TickStep(double span, int ticks) {
  // The span must be above zero: a zero span would give a step of zero, and the loops in Axes
  // would then not advance. TimeReportSvg ensures this by putting lower bounds on both spans.
  const double rough = span / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  // The first candidate not below the rough step wins. For a span of 518.4 and 6 ticks the rough
  // step is 86.4 and the power 10; 10, 20 and 50 are too small, so the step is 100.
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}

std::string Number(double v) {
  // The three fixed decimals ensure there is a point to stop at, so stripping zeros cannot eat
  // into the whole part: 100 becomes "100.000", then "100.", then "100".
  std::string text = Format("%.3f", v);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // A tiny negative value such as -0.0001 prints as "-0.000" and is stripped to "-0".
  return text == "-0" ? "0" : text;
}

// A plot area of the picture: x from 0 to xMax (seconds), y from 0 to yMax.
struct Panel {
  double Left, Top, Width, Height;
  double XMax, YMax;

  double X(double seconds) const { return Left + Width * seconds / XMax; }
  // SVG's y grows downwards, hence the inversion: value 0 lies on the bottom edge and YMax on the
  // top one. XMax and YMax are divisors and must not be zero.
  double Y(double value) const { return Top + Height * (1 - value / YMax); }
};

// A step function (value from each point's time on) as an SVG path.
std::string StepPath(const Panel& p, const std::vector<std::pair<double, double>>& points, double end) {
  // Points must be in time order. On a panel at 80, 420 of 820 by 150, with XMax 4 and YMax 100,
  // the points (0, 40), (1, 40), (2, 100) with end 4 give "M80 510 H490 V420 H900". The repeated
  // 40 adds nothing, since the next H runs across it. Without points the path is empty.
  std::ostringstream path;
  bool first = true;
  double last = 0;
  for (const auto& [t, v] : points) {
    if (first) {
      path << "M" << Number(p.X(t)) << " " << Number(p.Y(v));
      first = false;
    } else if (v != last) {
      path << " H" << Number(p.X(t)) << " V" << Number(p.Y(v));
    }
    last = v;
  }
  if (!first) path << " H" << Number(p.X(end));
  return path.str();
}

void Axes(std::ostringstream& svg, const Panel& p, const std::string& yLabel, double yStep) {
  svg << "<g class=\"axes\" font-size=\"12\" fill=\"#333\">\n";
  const double xStep = TickStep(p.XMax, 10);
  // The small tolerance keeps the last grid line when repeated addition of the step lands slightly
  // above the maximum.
  for (double x = 0; x <= p.XMax * 1.0000001; x += xStep) {
    svg << "<line x1=\"" << Number(p.X(x)) << "\" y1=\"" << Number(p.Top) << "\" x2=\"" << Number(p.X(x))
        << "\" y2=\"" << Number(p.Top + p.Height) << "\" stroke=\"#e4e4e4\"/>\n";
    svg << "<text x=\"" << Number(p.X(x)) << "\" y=\"" << Number(p.Top + p.Height + 16)
        << "\" text-anchor=\"middle\">" << Number(x) << "</text>\n";
  }
  for (double y = 0; y <= p.YMax * 1.0000001; y += yStep) {
    svg << "<line x1=\"" << Number(p.Left) << "\" y1=\"" << Number(p.Y(y)) << "\" x2=\"" << Number(p.Left + p.Width)
        << "\" y2=\"" << Number(p.Y(y)) << "\" stroke=\"#e4e4e4\"/>\n";
    svg << "<text x=\"" << Number(p.Left - 6) << "\" y=\"" << Number(p.Y(y) + 4) << "\" text-anchor=\"end\">"
        << Number(y) << "</text>\n";
  }
  // The frame follows the grid lines so that it is painted over their ends.
  svg << "<rect x=\"" << Number(p.Left) << "\" y=\"" << Number(p.Top) << "\" width=\"" << Number(p.Width)
      << "\" height=\"" << Number(p.Height) << "\" fill=\"none\" stroke=\"#333\"/>\n";
  svg << "<text x=\"" << Number(p.Left - 48) << "\" y=\"" << Number(p.Top + p.Height / 2)
      << "\" text-anchor=\"middle\" transform=\"rotate(-90 " << Number(p.Left - 48) << " "
      << Number(p.Top + p.Height / 2) << ")\">" << yLabel << "</text>\n";
  svg << "<text x=\"" << Number(p.Left + p.Width / 2) << "\" y=\"" << Number(p.Top + p.Height + 34)
      << "\" text-anchor=\"middle\">simulated time (s)</text>\n";
  svg << "</g>\n";
}

// One curve and its legend entry. The strings are held as plain pointers and written into the
// markup unescaped, so they must outlive the Draw call and contain no markup characters; the
// callers pass literals.
struct Series {
  const char* Id;
  const char* Name;
  const char* Colour;
  std::string Path;
};

void Draw(std::ostringstream& svg, const Panel& p, const std::vector<Series>& series) {
  // SVG paints in document order: a later series covers an earlier one, and the legend, written
  // last, covers them all.
  for (const Series& s : series) {
    svg << "<path id=\"" << s.Id << "\" d=\"" << s.Path << "\" fill=\"none\" stroke=\"" << s.Colour
        << "\" stroke-width=\"2\" stroke-linejoin=\"round\"/>\n";
  }
  // The legend, in the panel's top left corner.
  const double width = 150, height = 8 + 18.0 * static_cast<double>(series.size());
  svg << "<g class=\"legend\" font-size=\"12\">\n<rect x=\"" << Number(p.Left + 10) << "\" y=\""
      << Number(p.Top + 10) << "\" width=\"" << Number(width) << "\" height=\"" << Number(height)
      << "\" fill=\"white\" fill-opacity=\"0.85\" stroke=\"#999\"/>\n";
  for (size_t i = 0; i < series.size(); ++i) {
    const double y = p.Top + 24 + 18.0 * static_cast<double>(i);
    svg << "<line x1=\"" << Number(p.Left + 18) << "\" y1=\"" << Number(y - 4) << "\" x2=\"" << Number(p.Left + 42)
        << "\" y2=\"" << Number(y - 4) << "\" stroke=\"" << series[i].Colour << "\" stroke-width=\"2\"/>\n";
    svg << "<text x=\"" << Number(p.Left + 48) << "\" y=\"" << Number(y) << "\">" << series[i].Name << "</text>\n";
  }
  svg << "</g>\n";
}

// XML text: valid UTF-8 by the one rule for other bytes, markup escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : files::Utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would
      // otherwise be negative, compare below 0x20 and turn into '?'. Tabs and line breaks are
      // replaced too.
      default:
        // Control characters have no place in XML text.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

}  // namespace

int32_t PeriodLoad(const sim::TickRead& before, const sim::TickRead& after) {
  const auto ticks = static_cast<int32_t>(after.Tick - before.Tick);
  // Also keeps the division below from dividing by zero; a period without ticks counts as fully
  // loaded.
  if (ticks <= 0) return 100;
  const auto idle = static_cast<int32_t>(after.Idle - before.Idle);
  // 64-bit arithmetic keeps 100 * idle from overflowing. The division truncates the idle share, so
  // 1 idle tick of 3 gives 100 - 33 = 67. Nothing is clamped here: more idle ticks than ticks
  // gives a negative load.
  return static_cast<int32_t>(100 - int64_t{100} * idle / ticks);
}

std::string MHzText(int32_t kHz) { return Format("%.1f MHz", kHz / 1000.0); }

std::string MultiplierText(int32_t kHz) {
  if (kHz % kReferenceKHz == 0) return std::to_string(kHz / kReferenceKHz);
  return Format("%.2f", static_cast<double>(kHz) / kReferenceKHz);
}

TimeReport BuildTimeReport() {
  const sim::TimeRecords& time = sim::Time();
  TimeReport report;
  report.EndMs = sim::SimulatedTime();
  report.HasLoad = sim::HasLoad();
  report.StartKHz = time.StartKHz;
  report.ClockChanges = time.ClockChanges;
  report.UnservedMHzSeconds = time.UnservedMHzSeconds;
  report.MsAtClock.assign(time.MsAtClock.begin(), time.MsAtClock.end());
  report.Load = sim::LoadSteps();

  const std::vector<sim::TickRead>& reads = time.TickReads;
  double sum = 0;
  // Starts at 1 because a load needs two reads: n reads give n - 1 samples, and none or one read
  // gives no samples.
  for (size_t i = 1; i < reads.size(); ++i) {
    const int32_t load = PeriodLoad(reads[i - 1], reads[i]);
    report.Samples.push_back(ReportedSample{reads[i].AtMs, load, reads[i].ClockKHz});
    sum += load;
  }
  // Every sample weighs the same, however long its period was.
  if (!report.Samples.empty()) report.MeanLoad = sum / static_cast<double>(report.Samples.size());

  // The clock changes between two reads make one speed change.
  const auto& changes = time.ClockChanges;
  for (size_t i = 0; i < changes.size();) {
    size_t j = i + 1;
    while (j < changes.size() && changes[j].TickReadsBefore == changes[i].TickReadsBefore) ++j;
    // The last read before the change has index readsBefore - 1, so the period before it needs at
    // least two reads. With 3 reads before, the load comes from reads[1] and reads[2].
    const size_t readsBefore = changes[i].TickReadsBefore;
    ReportedChange change{changes[i].AtMs, std::nullopt, changes[i].FromKHz, changes[j - 1].ToKHz};
    if (readsBefore >= 2) change.Load = PeriodLoad(reads[readsBefore - 2], reads[readsBefore - 1]);
    // A group that ends on the clock it began with leaves no row, so Changes can be shorter than
    // ClockChanges even by whole groups.
    if (change.FromKHz != change.ToKHz) report.Changes.push_back(change);
    i = j;
  }
  return report;
}

nlohmann::json TimeReportJson(const TimeReport& report) {
  // Made an array explicitly so that a report without changes gives [] and not null.
  nlohmann::json timeline = nlohmann::json::array();
  for (const ReportedChange& c : report.Changes) {
    nlohmann::json row = {{"seconds", static_cast<double>(c.AtMs) / 1000}, {"from", Speed(c.FromKHz)},
                          {"to", Speed(c.ToKHz)}};
    row["load"] = c.Load ? nlohmann::json(*c.Load) : nlohmann::json(nullptr);
    timeline.push_back(row);
  }
  nlohmann::json atSpeed = nlohmann::json::array();
  for (const auto& [kHz, ms] : report.MsAtClock) {
    nlohmann::json entry = Speed(kHz);
    entry["seconds"] = static_cast<double>(ms) / 1000;
    atSpeed.push_back(entry);
  }
  return {{"seconds", static_cast<double>(report.EndMs) / 1000},
          {"load_trace", report.HasLoad},
          {"start", Speed(report.StartKHz)},
          {"timeline", timeline},
          {"summary",
           {{"samples", report.Samples.size()},
            {"changes", report.Changes.size()},
            {"time_at_speed", atSpeed},
            {"mean_load", report.MeanLoad},
            {"unserved_mhz_seconds", report.UnservedMHzSeconds}}}};
}

std::string TimeReportText(const TimeReport& report) {
  std::ostringstream out;
  out << "simulated time: " << Seconds(report.EndMs) << " s" << (report.HasLoad ? "" : " (no load trace)") << "\n";
  out << "start: multiplier " << MultiplierText(report.StartKHz) << ", " << MHzText(report.StartKHz) << "\n\n";
  if (report.Changes.empty()) {
    out << "speed changes: none\n";
  } else {
    out << "speed changes:\n"
        << "    time (s)   load   multiplier      speed (MHz)\n";
    for (const ReportedChange& c : report.Changes) {
      // The widths match the heading above: 12 characters for the time, 7 for the load. A change
      // without a preceding period shows "-".
      out << Padded(Seconds(c.AtMs), 12) << Padded(c.Load ? std::to_string(*c.Load) + " %" : "-", 7) << "   "
          << Padded(MultiplierText(c.FromKHz), 5) << " -> " << Padded(MultiplierText(c.ToKHz), 5, false) << "  "
          << Padded(Format("%.1f", c.FromKHz / 1000.0), 7) << " -> " << Format("%.1f", c.ToKHz / 1000.0) << "\n";
    }
  }
  out << "\nsummary:\n"
      << "  samples              " << report.Samples.size() << "\n"
      << "  speed changes        " << report.Changes.size() << "\n"
      << "  mean load            " << Format("%.1f", report.MeanLoad) << " %\n"
      << "  time at each speed   ";
  if (report.MsAtClock.empty()) out << "none\n";
  for (size_t i = 0; i < report.MsAtClock.size(); ++i) {
    const auto& [kHz, ms] = report.MsAtClock[i];
    out << (i == 0 ? "" : "                       ") << Padded(MHzText(kHz), 11) << "  " << Padded(Seconds(ms), 10)
        << " s\n";
  }
  out << "  work not served      " << Format("%.3f", report.UnservedMHzSeconds) << " MHz x s\n";
  return out.str();
}

std::string TimeReportSvg(const TimeReport& report, const std::string& title) {
  // The lower bound keeps Panel::X from dividing by zero when no time has passed.
  const double end = std::max<double>(static_cast<double>(report.EndMs) / 1000, 0.001);
  // Demand and CPU speed, in MHz, as step functions over simulated time.
  std::vector<std::pair<double, double>> demand = {{0, 0}}, speed = {{0, report.StartKHz / 1000.0}}, load;
  for (const sim::DemandStep& s : report.Load) demand.emplace_back(static_cast<double>(s.AtMs) / 1000, s.KHz / 1000.0);
  // Uses the raw clock changes, not the merged rows, so intermediate clocks between two reads show
  // in the curve.
  for (const sim::ClockChange& c : report.ClockChanges)
    speed.emplace_back(static_cast<double>(c.AtMs) / 1000, c.ToKHz / 1000.0);
  // Each sample's load holds over its period.
  uint64_t from = 0;
  for (const ReportedSample& s : report.Samples) {
    // AtMs is the end of a period, so each load is placed at the AtMs of the sample before, the
    // first at 0. Samples at 100 and 200 ms with loads 40 and 70 give (0, 40) and (0.1, 70). The
    // clamp keeps the curve inside its panel.
    load.emplace_back(static_cast<double>(from) / 1000, std::clamp(s.Load, 0, 100));
    from = s.AtMs;
  }
  double top = 100;
  for (const auto& [t, v] : demand) top = std::max(top, v);
  for (const auto& [t, v] : speed) top = std::max(top, v);
  const double mhzStep = TickStep(top, 6);
  // The maximum gets 5 % of headroom and is rounded up to a whole step, so the top edge is a grid
  // line: 518.4 with step 100 gives 544.32, then 600.
  const Panel mhz{80, 50, 820, 300, end, std::ceil(top * 1.05 / mhzStep) * mhzStep};
  // Same left edge, width and time span as the panel above, so equal times line up vertically.
  const Panel percent{80, 420, 820, 150, end, 100};

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"940\" height=\"630\" viewBox=\"0 0 940 630\" "
         "font-family=\"DejaVu Sans, Verdana, sans-serif\">\n"
      << "<rect width=\"940\" height=\"630\" fill=\"white\"/>\n"
      << "<text x=\"470\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" << Escaped(title) << "</text>\n";
  // Axes come before the curves so that the grid lies beneath them.
  Axes(svg, mhz, "MHz", mhzStep);
  Draw(svg, mhz,
       {{"demand", "demand", "#d62728", StepPath(mhz, demand, end)},
        {"cpu-speed", "CPU speed", "#1f77b4", StepPath(mhz, speed, end)}});
  Axes(svg, percent, "load (%)", 25);
  Draw(svg, percent, {{"load", "load of each sample", "#2ca02c", StepPath(percent, load, end)}});
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace korvel::cli
