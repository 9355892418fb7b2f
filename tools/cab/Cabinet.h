// Reading a Microsoft cabinet (the installation cabinets of Windows CE are
// these) with libgcab, bounded: the members' declared sizes are added up and
// checked against a limit before a byte is unpacked, so a small cabinet
// cannot make the reader hold more than the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cab {

struct CabinetMember {
  std::string Name;
  std::string Content;
};

struct CabinetLimits {
  size_t MaxMembers = 1000;               // a control file and files 001 to 999
  uint64_t MaxTotalBytes = 64ull << 20;   // all members unpacked
};

// The members of the cabinet held in bytes, in the cabinet's order; nothing,
// with error saying why (one line), when bytes are not a cabinet, are
// damaged or would unpack to more than the limits.
std::optional<std::vector<CabinetMember>> ReadCabinet(std::string_view bytes, std::string& error,
                                                      const CabinetLimits& limits = {});

}  // namespace korvel::cab
