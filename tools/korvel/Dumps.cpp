#include "Dumps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Output.h"
#include "platform/sim/SimPhone.h"

namespace korvel::cli {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

std::string Quote(std::string_view text) { return "'" + std::string(text) + "'"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Refuse(std::string_view argument, const std::string& why) {
  throw DumpError("dump " + Quote(argument) + ": " + why);
}

std::vector<uint8_t> ReadFile(std::string_view argument, const std::string& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) Refuse(argument, "cannot read " + Quote(file) + ": it is a directory");
  std::ifstream in(file, std::ios::binary);
  if (!in) Refuse(argument, "cannot read " + Quote(file) + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Refuse(argument, "cannot read " + Quote(file) + ": read error");
  return bytes;
}

}  // namespace

std::string HexText(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
  return buf;
}

std::string RangeText(uint64_t begin, uint64_t end) { return "[" + HexText(begin) + ", " + HexText(end) + ")"; }

std::optional<uint32_t> ParseNumber32(std::string_view text) {
  uint64_t value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (const char c : text.substr(2)) {
      const int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(d);
      if (value >= kAddressSpace) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value >= kAddressSpace) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

DumpArgument ParseDumpArgument(std::string_view text) {
  const std::size_t eq = text.find('=');
  const std::size_t at = text.rfind('@');
  std::string_view address;
  std::string_view file;
  if (eq != std::string_view::npos && (at == std::string_view::npos || (!text.empty() && IsDigit(text[0])))) {
    address = text.substr(0, eq);
    file = text.substr(eq + 1);
  } else if (at != std::string_view::npos) {
    file = text.substr(0, at);
    address = text.substr(at + 1);
  } else {
    Refuse(text, "expected ADDRESS=FILE or FILE@ADDRESS");
  }
  if (address.empty()) Refuse(text, "no address given");
  const std::optional<uint32_t> value = ParseNumber32(address);
  if (!value)
    Refuse(text, "malformed address " + Quote(address) +
                     " (decimal, or hexadecimal with 0x, at most 0xFFFFFFFF)");
  if (file.empty()) Refuse(text, "no file given");
  return DumpArgument{*value, std::string(file)};
}

DumpSet DumpSet::Read(const std::vector<std::string>& arguments) {
  DumpSet set;
  for (const std::string& argument : arguments) {
    const DumpArgument parsed = ParseDumpArgument(argument);
    Dump dump{argument, parsed.Address, parsed.File, ReadFile(argument, parsed.File)};
    if (dump.Bytes.empty()) Refuse(argument, Quote(parsed.File) + " is empty");
    if (dump.End() > kAddressSpace)
      Refuse(argument, "its " + std::to_string(dump.Bytes.size()) + " bytes at " + HexText(dump.Address) +
                           " run past the end of the 32-bit physical address space");
    set.dumps_.push_back(std::move(dump));
  }
  std::stable_sort(set.dumps_.begin(), set.dumps_.end(),
                   [](const Dump& a, const Dump& b) { return a.Address < b.Address; });
  for (std::size_t i = 1; i < set.dumps_.size(); ++i) {
    const Dump& a = set.dumps_[i - 1];
    const Dump& b = set.dumps_[i];
    if (b.Address < a.End())
      throw DumpError("dumps " + Quote(a.Argument) + " " + RangeText(a.Address, a.End()) + " and " +
                      Quote(b.Argument) + " " + RangeText(b.Address, b.End()) + " overlap");
  }
  return set;
}

std::optional<uint64_t> DumpSet::FirstGap(uint64_t address, uint64_t count) const {
  const uint64_t end = address + count;
  uint64_t at = address;
  for (const Dump& d : dumps_) {
    if (at >= end) break;
    if (d.End() <= at) continue;
    if (d.Address > at) return at;
    at = d.End();
  }
  if (at < end) return at;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> DumpSet::Bytes(uint32_t address, uint32_t count) const {
  if (FirstGap(address, count)) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(count);
  uint64_t at = address;
  const uint64_t end = uint64_t{address} + count;
  for (const Dump& d : dumps_) {
    if (at >= end) break;
    if (d.End() <= at) continue;
    const uint64_t take = std::min(end, d.End()) - at;
    const auto first = d.Bytes.begin() + static_cast<std::ptrdiff_t>(at - d.Address);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(take));
    at += take;
  }
  return out;
}

void DumpSet::LoadIntoPhone() const {
  for (const Dump& d : dumps_) sim::LoadMemory(d.Address, d.Bytes.data(), d.Bytes.size());
}

DumpSet ReadDumpsOrFail(const GlobalOptions& global, const std::vector<std::string>& arguments) {
  if (arguments.empty()) Fail(global, kExitUsage, "no dumps given (ADDRESS=FILE or FILE@ADDRESS)");
  try {
    return DumpSet::Read(arguments);
  } catch (const DumpError& e) {
    Fail(global, kExitBadInput, e.what());
  }
}

CLI::Option* AddDumpArguments(CLI::App& command, std::vector<std::string>& dumps) {
  return command.add_option("dumps", dumps,
                            "Dumps of physical memory, each ADDRESS=FILE or FILE@ADDRESS (address in "
                            "decimal or 0x hex); pages that no dump touches are unreadable memory")
      ->type_name("ADDRESS=FILE");
}

}  // namespace korvel::cli
