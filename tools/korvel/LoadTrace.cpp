#include "LoadTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "CommandLine.h"
#include "Input.h"
#include "Output.h"

namespace korvel::cli {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A field as the message shows it: quoted, long ones cut.
std::string Shown(std::string_view field) {
  constexpr size_t kShown = 24;
  return "'" + std::string(field.substr(0, kShown)) + (field.size() > kShown ? "...'" : "'");
}

[[noreturn]] void Refuse(size_t line, const std::string& message) {
  throw TraceError("line " + std::to_string(line) + ": " + message);
}

}  // namespace

std::optional<uint64_t> ParseThousandths(std::string_view text, uint64_t maxThousandths) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && (fraction.empty() || fraction.size() > 3))) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > maxThousandths / 1000) return std::nullopt;  // also keeps the product below from wrapping
  }
  value *= 1000;
  uint64_t scale = 100;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    value += scale * static_cast<uint64_t>(c - '0');
    scale /= 10;
  }
  if (value > maxThousandths) return std::nullopt;
  return value;
}

std::string ThousandthsText(uint64_t thousandths) {
  char text[32];
  if (thousandths % 1000 == 0) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(thousandths / 1000));
  } else {
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(thousandths / 1000),
                  static_cast<unsigned long long>(thousandths % 1000));
  }
  return text;
}

namespace {

// Reads a trace line by line into its steps.
class TraceLines {
 public:
  explicit TraceLines(std::vector<sim::DemandStep>& steps) : steps_(steps) {}

  // The next line, without its line feed.
  void Line(std::string_view line) {
    ++number_;
    line = line.substr(0, line.find('#'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxTraceLineBytes)
      Refuse(number_, "more than " + std::to_string(kMaxTraceLineBytes) + " bytes before its comment");
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (!IsBlank(c) && (byte < 0x20 || byte > 0x7E)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        Refuse(number_, std::string("a byte ") + hex + " that is not printable ASCII (outside a comment)");
      }
    }
    std::string_view fields[3];
    size_t count = 0;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i > start) {
        if (count < 3) fields[count] = line.substr(start, i - start);
        ++count;
      }
    }
    if (count == 0) return;
    if (count != 2) Refuse(number_, "expected SECONDS MHZ, found " + std::to_string(count) + " fields");
    const std::optional<uint64_t> ms = ParseThousandths(fields[0], kMaxTraceSeconds * 1000);
    if (!ms) {
      Refuse(number_, "the time " + Shown(fields[0]) + " is not a number of seconds from 0 to " +
                          std::to_string(kMaxTraceSeconds) + " with at most three decimals");
    }
    const std::optional<uint64_t> kHz = ParseThousandths(fields[1], kMaxTraceMHz * 1000);
    if (!kHz) {
      Refuse(number_, "the demand " + Shown(fields[1]) + " is not a number of MHz from 0 to " +
                          std::to_string(kMaxTraceMHz) + " with at most three decimals");
    }
    if (!steps_.empty() && *ms <= steps_.back().AtMs) {
      Refuse(number_, "the time " + ThousandthsText(*ms) + " s is not after the time of the line before (" +
                          ThousandthsText(steps_.back().AtMs) + " s)");
    }
    if (steps_.size() == kMaxTraceSteps)
      Refuse(number_, "more than " + std::to_string(kMaxTraceSteps) + " SECONDS MHZ lines");
    steps_.push_back(sim::DemandStep{*ms, static_cast<uint32_t>(*kHz)});
  }
  void End() const {
    if (steps_.empty()) throw TraceError("no SECONDS MHZ line");
  }

 private:
  std::vector<sim::DemandStep>& steps_;
  size_t number_ = 0;
};

// Each line of text, the last one also when no line feed ends it.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  for (size_t at = 0; at < text.size();) {
    const size_t newline = text.find('\n', at);
    each(text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at));
    at = newline == std::string_view::npos ? text.size() : newline + 1;
  }
}

}  // namespace

std::vector<sim::DemandStep> ParseLoadTrace(std::string_view text) {
  std::vector<sim::DemandStep> steps;
  TraceLines lines(steps);
  ForEachLine(text, [&lines](std::string_view line) { lines.Line(line); });
  lines.End();
  return steps;
}

std::vector<sim::DemandStep> ReadLoadTrace(const files::InputFile& file, size_t pieceBytes) {
  // Read a piece at a time, never whole: the steps are all that is kept, 16
  // bytes a line, reserved at once from a first count of the lines.
  std::string piece(pieceBytes, '\0');
  const auto eachPiece = [&](auto take) {
    for (uint64_t at = 0; at < file.Size(); at += pieceBytes) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(pieceBytes, file.Size() - at));
      if (!file.ReadAt(at, piece.data(), count)) throw TraceReadError("cannot be read: " + files::ReasonOf(errno));
      take(std::string_view(piece.data(), count));
    }
  };
  uint64_t lineCount = 1;
  eachPiece([&lineCount](std::string_view text) {
    lineCount += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  });
  std::vector<sim::DemandStep> steps;
  steps.reserve(static_cast<size_t>(std::min<uint64_t>(lineCount, kMaxTraceSteps)));
  TraceLines lines(steps);
  // A line that runs across pieces is carried over; of it only what stands
  // before a comment matters, and beyond kMaxTraceLineBytes it is refused.
  std::string carried;
  bool carriedComment = false;
  const auto carry = [&](std::string_view part) {
    if (carriedComment) return;
    const size_t hash = part.find('#');
    carried.append(part.substr(0, hash == std::string_view::npos ? part.size() : hash + 1));
    carriedComment = hash != std::string_view::npos;
    if (carried.size() > kMaxTraceLineBytes + 2) carried.resize(kMaxTraceLineBytes + 2);
  };
  bool pending = false;  // a line has begun that no line feed has ended yet
  eachPiece([&](std::string_view text) {
    size_t at = 0;
    for (size_t newline; (newline = text.find('\n', at)) != std::string_view::npos; at = newline + 1) {
      if (!pending) {
        lines.Line(text.substr(at, newline - at));
      } else {
        carry(text.substr(at, newline - at));
        lines.Line(carried);
        carried.clear();
        carriedComment = false;
        pending = false;
      }
    }
    if (at < text.size()) {
      carry(text.substr(at));
      pending = true;
    }
  });
  if (pending) lines.Line(carried);
  lines.End();
  return steps;
}

std::vector<sim::DemandStep> ReadLoadTraceOrFail(const GlobalOptions& global, const std::string& path) {
  std::string why;
  const std::optional<files::InputFile> file = files::OpenInputFile(path, kMaxTraceBytes, why);
  if (!file) Fail(global, kExitBadInput, "load trace " + files::Named(path, why));
  try {
    return ReadLoadTrace(*file);
  } catch (const TraceError& e) {
    Fail(global, kExitBadInput, "load trace " + files::Named(path, e.what()));
  } catch (const TraceReadError& e) {
    Fail(global, kExitBadInput, "load trace " + files::Named(path, e.what()));
  }
}

}  // namespace korvel::cli
