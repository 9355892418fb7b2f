#include "ident/Identify.h"

#include "api/ErrorMessage.h"
#include "api/LibraryState.h"
#include "hw/PhysMem.h"
#include "ident/Catalog.h"
#include "ident/MD5.h"
#include "platform/Platform.h"

namespace {

constexpr uint32_t kPLLByteBelowDivider = 4;  // the PLL number byte lies 4 below DIVAddr1
constexpr uint32_t kHighestPLL = 3;

// Value of one hexadecimal digit. The build's catalog check lets only 32
// lower-case digits into a known row's digest, and only known rows are parsed.
uint32_t HexDigit(char c) {
  return c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(c - 'a' + 10);
}

// Characters 2i and 2i + 1 of the text give byte i.
void ParseDigest(const char* hex, uint8_t digest[kMD5DigestBytes]) {
  for (uint32_t i = 0; i < kMD5DigestBytes; ++i) {
    digest[i] = static_cast<uint8_t>((HexDigit(hex[2 * i]) << 4) | HexDigit(hex[2 * i + 1]));
  }
}

bool BytesEqual(const uint8_t* a, const uint8_t* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Reads the PLL number byte of a matched row: the value when it is a PLL
// number (0 to 3), else 0; also 0 when the byte cannot be read.
uint32_t ReadPLLNumber(const OEMXIPEntry& row) {
  uint8_t value = 0;
  if (ReadPhysMem(row.DIVAddr1 - kPLLByteBelowDivider, &value, 1) == 0) return 0;
  return value <= kHighestPLL ? value : 0;
}

}  // namespace

uint32_t IdentifyOEMXIP() {
  uint32_t bufferSize = 0;
  for (uint32_t r = 0; OEMXIPTable[r].RegionAddr != 0; ++r) {
    if (OEMXIPTable[r].RegionSize > bufferSize) bufferSize = OEMXIPTable[r].RegionSize;
  }

  uint8_t* region = static_cast<uint8_t*>(PlatMalloc(bufferSize));
  if (region == nullptr) {
    ShowErrorMessage(u"buffer allocation error", kStyleError);
    return 0;
  }

  uint32_t match = 0;
  for (uint32_t r = 1; OEMXIPTable[r].RegionAddr != 0; ++r) {
    const OEMXIPEntry& row = OEMXIPTable[r];
    if (!row.Known) continue;  // no data to compare with: never a match, nothing read
    if (ReadPhysMem(row.RegionAddr, region, row.RegionSize) == 0) {
      ShowErrorMessage(u"oemxip memory access error", kStyleError);
      continue;
    }
    MD5Context context;
    uint8_t computed[kMD5DigestBytes];
    uint8_t expected[kMD5DigestBytes];
    MD5Init(&context);
    MD5Update(&context, region, row.RegionSize);
    MD5Final(computed, &context);
    ParseDigest(row.MD5Hex, expected);
    if (BytesEqual(computed, expected, kMD5DigestBytes)) {
      match = r;
      break;
    }
  }

  if (match != 0) State.PLLIndex = ReadPLLNumber(OEMXIPTable[match]);
  PlatFree(region);
  return match;
}

uint32_t IdentifyRadio() {
  uint32_t bufferSize = 0;
  for (uint32_t r = 0; RadioTable[r].VersionAddr != 0; ++r) {
    if (RadioTable[r].VersionLen > bufferSize) bufferSize = RadioTable[r].VersionLen;
  }

  uint8_t* text = static_cast<uint8_t*>(PlatMalloc(bufferSize));
  if (text == nullptr) {
    ShowErrorMessage(u"buffer allocation error", kStyleError);
    return 0;
  }

  uint32_t match = 0;
  for (uint32_t r = 1; RadioTable[r].VersionAddr != 0; ++r) {
    const RadioEntry& row = RadioTable[r];
    if (row.PLLNum != State.PLLIndex) continue;
    if (!row.Known) continue;
    if (ReadPhysMem(row.VersionAddr, text, row.VersionLen) == 0) {
      ShowErrorMessage(u"radio memory access error", kStyleError);
      continue;
    }
    if (BytesEqual(text, reinterpret_cast<const uint8_t*>(row.Version), row.VersionLen)) {
      match = r;
      break;
    }
  }

  PlatFree(text);
  return match;
}
