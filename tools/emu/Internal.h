// Small helpers that the emulator's sources share.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvel::emu::internal {

inline constexpr uint32_t kPage = 0x1000;

inline std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Rounded up to whole pages, in 64 bits so that it cannot wrap.
inline uint64_t PageUp(uint64_t v) { return (v + kPage - 1) & ~uint64_t{kPage - 1}; }

}  // namespace korvel::emu::internal
