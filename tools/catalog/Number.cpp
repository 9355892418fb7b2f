/*
 * Turns text into a range-checked 32-bit number and words the reason when it cannot. ParseNumber
 * strips the sign and the 0x prefix, adds up the digits as an unsigned 64-bit magnitude, and
 * applies sign and range last. ParseUnsigned32 wraps it for callers that need no reason. NumberMin
 * and NumberMax serve both the check and the message, so the two agree.
 */
#include "Number.h"

namespace korvel {
namespace {

constexpr uint64_t kMagnitudeLimit = 0xFFFFFFFFull;  // beyond every type's range

// Gives -1 for a digit the base lacks, so 'a' is refused in decimal text.
int DigitValue(char c, unsigned base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

}  // namespace

int64_t NumberMin(NumberType type) { return type == NumberType::Signed32 ? INT32_MIN : 0; }

int64_t NumberMax(NumberType type) { return type == NumberType::Signed32 ? INT32_MAX : int64_t{UINT32_MAX}; }

ParsedNumber ParseNumber(std::string_view text, NumberType type) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Catches an empty text, a lone "-" and a bare "0x", which have no digits to loop over.
  if (text.empty()) return {0, NumberError::Malformed};
  // Every character is looked at, so that a malformed text is reported as
  // such however long it is; the value stops growing past the limit.
  uint64_t magnitude = 0;
  for (const char c : text) {
    const int d = DigitValue(c, base);
    if (d < 0) return {0, NumberError::Malformed};
    // The last step taken starts from at most 0xFFFFFFFF, so it yields at most 0xFFFFFFFFF in base
    // 16 and cannot overflow 64 bits.
    if (magnitude <= kMagnitudeLimit) magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  // Tested after the digits, so "-x" is Malformed, while "-5" and even "-0" are Negative.
  if (negative && type == NumberType::Unsigned32) return {0, NumberError::Negative};
  if (magnitude > kMagnitudeLimit) return {0, NumberError::OutOfRange};
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < NumberMin(type) || value > NumberMax(type)) return {0, NumberError::OutOfRange};
  return {value, NumberError::None};
}

std::optional<uint32_t> ParseUnsigned32(std::string_view text) {
  const ParsedNumber n = ParseNumber(text, NumberType::Unsigned32);
  if (!n.Ok()) return std::nullopt;
  return static_cast<uint32_t>(n.Value);
}

std::string NumberErrorText(NumberError error, NumberType type) {
  switch (error) {
    case NumberError::None: return {};
    case NumberError::Malformed: return "is not a number (" + std::string(kNumberGrammar) + ")";
    case NumberError::Negative: return "must not be negative (the value is unsigned)";
    case NumberError::OutOfRange:
      return "is out of range (" + std::to_string(NumberMin(type)) + " to " + std::to_string(NumberMax(type)) + ")";
  }
  return {};
}

}  // namespace korvel
