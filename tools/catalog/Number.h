// Numbers as the host tools read them, on the command line and in the catalog
// files alike: decimal digits (leading zeros allowed, and still decimal, never
// octal) or 0x / 0X followed by hexadecimal digits; a minus sign in front only
// where the value is signed. Nothing else: no blanks, no plus sign, no suffix.
// Every value is checked against the range of the type it is read as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

enum class NumberType { Unsigned32, Signed32 };

enum class NumberError {
  None,
  Malformed,   // not the grammar above
  Negative,    // a minus sign for an unsigned type
  OutOfRange,  // well formed, outside the type's range
};

struct ParsedNumber {
  int64_t Value = 0;  // valid when Error is None
  NumberError Error = NumberError::None;

  bool Ok() const { return Error == NumberError::None; }
};

// The one reader of numbers.
ParsedNumber ParseNumber(std::string_view text, NumberType type);

std::optional<uint32_t> ParseUnsigned32(std::string_view text);

int64_t NumberMin(NumberType type);
int64_t NumberMax(NumberType type);

// The grammar in words, for help texts.
inline constexpr std::string_view kNumberGrammar =
    "decimal (leading zeros allowed, still decimal) or hexadecimal with 0x";

// Why a number was refused, to follow the text that was read:
// "is not a number (...)", "must not be negative ...", "is out of range ...".
std::string NumberErrorText(NumberError error, NumberType type);

}  // namespace korvel
