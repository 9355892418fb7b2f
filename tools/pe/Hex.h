// The form in which the converter's messages name addresses and words.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvel::pe {

inline std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace korvel::pe
