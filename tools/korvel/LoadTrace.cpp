#include "LoadTrace.h"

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

std::vector<sim::DemandStep> ParseLoadTrace(std::string_view text) {
  std::vector<sim::DemandStep> steps;
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t newline = text.find('\n', at);
    std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
    at = newline == std::string_view::npos ? text.size() : newline + 1;
    ++number;
    line = line.substr(0, line.find('#'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (!IsBlank(c) && (byte < 0x20 || byte > 0x7E)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        Refuse(number, std::string("a byte ") + hex + " that is not printable ASCII (outside a comment)");
      }
    }
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.empty()) continue;
    if (fields.size() != 2) {
      Refuse(number, "expected SECONDS MHZ, found " + std::to_string(fields.size()) + " fields");
    }
    const std::optional<uint64_t> ms = ParseThousandths(fields[0], kMaxTraceSeconds * 1000);
    if (!ms) {
      Refuse(number, "the time " + Shown(fields[0]) + " is not a number of seconds from 0 to " +
                         std::to_string(kMaxTraceSeconds) + " with at most three decimals");
    }
    const std::optional<uint64_t> kHz = ParseThousandths(fields[1], kMaxTraceMHz * 1000);
    if (!kHz) {
      Refuse(number, "the demand " + Shown(fields[1]) + " is not a number of MHz from 0 to " +
                         std::to_string(kMaxTraceMHz) + " with at most three decimals");
    }
    if (!steps.empty() && *ms <= steps.back().AtMs) {
      Refuse(number, "the time " + ThousandthsText(*ms) + " s is not after the time of the line before (" +
                         ThousandthsText(steps.back().AtMs) + " s)");
    }
    steps.push_back(sim::DemandStep{*ms, static_cast<uint32_t>(*kHz)});
  }
  if (steps.empty()) throw TraceError("no SECONDS MHZ line");
  return steps;
}

std::vector<sim::DemandStep> ReadLoadTraceOrFail(const GlobalOptions& global, const std::string& path) {
  std::string why;
  const std::optional<std::string> text = files::ReadInputFile(path, kMaxTraceBytes, why);
  if (!text) Fail(global, kExitBadInput, "load trace " + files::Named(path, why));
  try {
    return ParseLoadTrace(*text);
  } catch (const TraceError& e) {
    Fail(global, kExitBadInput, "load trace " + files::Named(path, e.what()));
  }
}

}  // namespace korvel::cli
