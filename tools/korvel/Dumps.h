// Dumps of the phone's physical memory: files of raw bytes, each starting at a
// known physical address, given on the command line as ADDRESS=FILE or
// FILE@ADDRESS. They are checked here and read into the simulated phone,
// where memory that no dump covers stays unbacked and so fails to map, as
// unreadable physical memory does.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "platform/sim/SimPhone.h"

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
// Whether the text has the form of a dump argument rather than a name: it
// holds a '=' or an '@', which no export, phone or option name does.
bool LooksLikeDump(std::string_view text);

struct DumpFile;  // an open dump file, in Dumps.cpp

struct Dump {
  std::string Argument;  // as given on the command line
  uint32_t Address = 0;
  std::string File;
  uint64_t Size = 0;  // bytes, from the file's metadata
  std::shared_ptr<const DumpFile> Open;

  uint64_t End() const { return uint64_t{Address} + Size; }
};

// The phone's physical memory built from dumps. The dumps' bytes live in the
// simulated phone's memory only: each file is read once, straight into it.
class DumpSet {
 public:
  DumpSet() = default;

  // Parses every argument and examines every file by its metadata before a
  // byte is read: refuses a malformed argument, a missing or unreadable file,
  // anything but a regular file (a directory, a device, a FIFO), an empty
  // file, a dump that runs past the 32-bit physical address space, and dumps
  // that overlap. Then resets the simulated phone and reads each file into its
  // physical memory. A load of many bytes says so on `progress` first.
  // Throws DumpError.
  static DumpSet Load(const std::vector<std::string>& arguments, std::ostream* progress = nullptr);

  const std::vector<Dump>& Dumps() const { return dumps_; }  // by ascending address
  uint64_t TotalBytes() const;

  // The first address in [address, address + count) that no dump holds.
  std::optional<uint64_t> FirstGap(uint64_t address, uint64_t count) const;
  // The bytes of [address, address + count) as the phone's memory holds them
  // now, if the dumps hold all of them.
  std::optional<std::vector<uint8_t>> Bytes(uint32_t address, uint32_t count) const;
  // The bytes of [address, address + count) as the load left them: the dump
  // files' bytes (read again from the files, which stay open), 0 where no
  // dump is. Throws DumpError if a file can no longer be read.
  std::vector<uint8_t> AsLoaded(uint32_t address, uint32_t count) const;

 private:
  std::vector<Dump> dumps_;
};

// Loads of at least this many bytes are announced (ReadDumpsOrFail: on stderr).
inline constexpr uint64_t kAnnouncedLoadBytes = uint64_t{64} << 20;

// The positional DUMP... arguments of a subcommand.
CLI::Option* AddDumpArguments(CLI::App& command, std::vector<std::string>& dumps);

// The dumps of a subcommand's arguments, loaded into the simulated phone;
// ends the command with a usage error if there are none and with
// kExitBadInput if one is refused.
DumpSet ReadDumpsOrFail(const GlobalOptions& global, const std::vector<std::string>& arguments);

// "[0x10010000, 0x10012064)"
std::string RangeText(uint64_t begin, uint64_t end);
// "0x1001B000"
std::string HexText(uint64_t value);
// "[0x179665AE, 0x179665B2), [0x1009F000, 0x1009F888)"; "none" when empty.
std::string RangesText(const std::vector<sim::ByteRange>& ranges);
// [{"begin": ..., "end": ...}, ...]
nlohmann::json RangesJson(const std::vector<sim::ByteRange>& ranges);

}  // namespace korvel::cli
