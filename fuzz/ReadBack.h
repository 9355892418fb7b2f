// What the fuzz targets of the readers share: the input as text, and the
// rule that a reader which refuses its input says why.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether the reader took its input; a refusal without a reason aborts.
template <typename Result>
bool Accepted(const std::optional<Result>& read, const std::string& error) {
  if (!read && error.empty()) std::abort();
  return read.has_value();
}

}  // namespace korvel::fuzz
