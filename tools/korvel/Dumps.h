// Dumps of the phone's physical memory: files of raw bytes, each starting at a
// known physical address, given on the command line as ADDRESS=FILE or
// FILE@ADDRESS. They are read and checked here, then read from directly or
// loaded into the simulated phone, where memory that no dump covers stays
// unbacked and so fails to map, as unreadable physical memory does.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"

namespace korvel::cli {

// A dump argument that cannot be used; the message names the argument.
struct DumpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A 32-bit number as the catalog files write them: decimal (leading zeros
// allowed, never octal) or hexadecimal with 0x.
std::optional<uint32_t> ParseNumber32(std::string_view text);

struct DumpArgument {
  uint32_t Address = 0;
  std::string File;
};

// Splits "ADDRESS=FILE" or "FILE@ADDRESS". The first form is taken when the
// text has a '=' and either no '@' or a digit first; FILE@ADDRESS splits at
// the last '@'. Throws DumpError for a malformed argument.
DumpArgument ParseDumpArgument(std::string_view text);

struct Dump {
  std::string Argument;  // as given on the command line
  uint32_t Address = 0;
  std::string File;
  std::vector<uint8_t> Bytes;

  uint64_t End() const { return uint64_t{Address} + Bytes.size(); }
};

class DumpSet {
 public:
  DumpSet() = default;

  // Parses and reads every argument and refuses empty, unreadable,
  // overlapping dumps and dumps that run past 4 GiB. Throws DumpError.
  static DumpSet Read(const std::vector<std::string>& arguments);

  const std::vector<Dump>& Dumps() const { return dumps_; }  // by ascending address

  // The first address in [address, address + count) that no dump holds.
  std::optional<uint64_t> FirstGap(uint64_t address, uint64_t count) const;
  // The bytes of [address, address + count) if the dumps hold all of them.
  std::optional<std::vector<uint8_t>> Bytes(uint32_t address, uint32_t count) const;

  // Copies every dump into the simulated phone's physical memory. The phone
  // is not reset: the caller decides what else it holds.
  void LoadIntoPhone() const;

 private:
  std::vector<Dump> dumps_;
};

// The positional DUMP... arguments of a subcommand.
CLI::Option* AddDumpArguments(CLI::App& command, std::vector<std::string>& dumps);

// The dumps of a subcommand's arguments; ends the command with a usage error
// if there are none and with kExitBadInput if one is refused.
DumpSet ReadDumpsOrFail(const GlobalOptions& global, const std::vector<std::string>& arguments);

// "[0x10010000, 0x10012064)"
std::string RangeText(uint64_t begin, uint64_t end);
// "0x1001B000"
std::string HexText(uint64_t value);

}  // namespace korvel::cli
