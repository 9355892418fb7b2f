// A load trace: the work that the emulated phone has over simulated time.
// A text file of lines
//
//   SECONDS MHZ
//
// each saying that from that simulated second on the phone demands that many
// MHz of CPU; before the first line the demand is 0. SECONDS and MHZ are
// decimal numbers with at most three decimals (milliseconds, kHz), leading
// zeros allowed; SECONDS strictly increase from line to line. '#' starts a
// comment, which runs to the end of the line and may hold any text; blank
// lines are ignored; what stands before a comment is at most 4096 bytes.
// The file is the user's: every line is checked and a bad one is refused
// with its line number.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Input.h"
#include "platform/sim/SimPhone.h"

namespace korvel::cli {

inline constexpr uint64_t kMaxTraceSeconds = 10'000'000;  // about 115 days
inline constexpr uint64_t kMaxTraceMHz = 100'000;
// A trace file is read a piece at a time and only its steps are kept, 16
// bytes a line: at most kMaxTraceSteps lines of SECONDS MHZ (32 MB).
inline constexpr std::uintmax_t kMaxTraceBytes = 64u << 20;
inline constexpr size_t kMaxTraceSteps = 2'000'000;
inline constexpr size_t kMaxTraceLineBytes = 4096;  // of a line before its comment

// A trace that cannot be used; the message starts with "line N: ".
struct TraceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal number with at most three decimals, in thousandths ("1.5" gives
// 1500), if it is one and at most maxThousandths.
std::optional<uint64_t> ParseThousandths(std::string_view text, uint64_t maxThousandths);

// The demand steps of a trace's text. Throws TraceError.
std::vector<sim::DemandStep> ParseLoadTrace(std::string_view text);

// A file that cannot be read to its end.
struct TraceReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The demand steps of an open trace file, read a piece of pieceBytes at a
// time (the same steps as ParseLoadTrace of its text). Throws TraceError or
// TraceReadError.
std::vector<sim::DemandStep> ReadLoadTrace(const files::InputFile& file, size_t pieceBytes = 1 << 20);

// The load trace in the file `path`, checked as an input file first; ends
// the command with kExitBadInput if it cannot be read or is malformed.
std::vector<sim::DemandStep> ReadLoadTraceOrFail(const GlobalOptions& global, const std::string& path);

// "12.345" for 12345 thousandths; "12" when whole.
std::string ThousandthsText(uint64_t thousandths);

}  // namespace korvel::cli
