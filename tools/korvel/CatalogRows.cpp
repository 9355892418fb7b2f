/*
 * Renders catalog rows as text columns and as JSON, and loads a catalog folder for commands that
 * cannot go on without it. Values that may be unknown stay distinct from zero or empty ones: "?"
 * in text, null in JSON. The loaders put all parse errors into one message and hand it to Fail,
 * with LoadCatalogOrFail built on LoadCatalogFilesOrFail. A separate helper turns bytes into an
 * MD5 hex string.
 */
#include "CatalogRows.h"

#include <array>
#include <cstdio>
#include <optional>

#include "Output.h"
#include "ident/MD5.h"

namespace korvel::cli {
namespace {

// Addresses in hex with eight digits, 0 as "0", sizes in decimal.
std::string Addr(const std::optional<uint32_t>& v) {
  if (!v) return "?";
  if (*v == 0) return "0";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", *v);
  return buf;
}

std::string Dec(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "?"; }

// The quotes separate a known string that is itself a question mark from an unknown one, which
// prints bare.
std::string Text(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "?"; }

std::string Pad(std::string s, std::size_t width) {
  // Text that already fills the column still gets one space, so neighbouring fields do not run
  // together: "12" padded to 5 is five characters long, "12345" becomes six.
  if (s.size() < width) s.append(width - s.size(), ' ');
  else s += ' ';
  return s;
}

template <typename T>
nlohmann::json OrNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string RowLine(const catalog::OEMXIPRow& r) {
  // Widths must match HeaderLine. An MD5 of 32 digits plus quotes takes 34 of its 36 columns. The
  // header opens with "# ", which RowLine does not write, so a row lines up under it when indented
  // by two.
  return Pad(std::to_string(r.Row), 5) + Pad(Text(r.Name), 16) + Pad(Addr(r.RegionAddr), 12) +
         Pad(Dec(r.RegionSize), 12) + Pad(Text(r.MD5Hex), 36) + Pad(Addr(r.DIVAddr1), 12) + Addr(r.DIVAddr2);
}

std::string RowLine(const catalog::RadioRow& r) {
  return Pad(std::to_string(r.Row), 5) + Pad(std::to_string(r.PLLNum), 8) + Pad(Addr(r.VersionAddr), 13) +
         Pad(Text(r.Version), 16) + Pad(Dec(r.VersionLen), 12) + Pad(Addr(r.PLLAddr1), 12) + Addr(r.PLLAddr2);
}

std::string HeaderLine(catalog::Table table) {
  if (table == catalog::Table::OEMXIP)
    return "# Row  Name            RegionAddr  RegionSize  MD5Hex                              DIVAddr1    DIVAddr2";
  return "# Row  PLLNum  VersionAddr  Version         VersionLen  PLLAddr1    PLLAddr2";
}

nlohmann::json RowJson(const catalog::OEMXIPRow& r) {
  return {{"Row", r.Row},
          {"Name", r.Name},
          {"RegionAddr", OrNull(r.RegionAddr)},
          {"RegionSize", OrNull(r.RegionSize)},
          {"MD5Hex", OrNull(r.MD5Hex)},
          {"DIVAddr1", OrNull(r.DIVAddr1)},
          {"DIVAddr2", OrNull(r.DIVAddr2)}};
}

nlohmann::json RowJson(const catalog::RadioRow& r) {
  return {{"Row", r.Row},
          {"PLLNum", r.PLLNum},
          {"VersionAddr", OrNull(r.VersionAddr)},
          {"Version", r.Version},
          {"VersionLen", OrNull(r.VersionLen)},
          {"PLLAddr1", OrNull(r.PLLAddr1)},
          {"PLLAddr2", OrNull(r.PLLAddr2)}};
}

std::string UnreadableCatalogMessage(const std::string& dir, const std::vector<catalog::ParseError>& errors) {
  if (errors.size() == 1 && errors[0].File == dir) return "catalog " + errors[0].ToString();  // the folder itself
  std::string message = "the catalog in " + files::Escaped(dir) + " cannot be read:";
  for (const auto& e : errors) message += "\n  " + e.ToString();
  return message;
}

catalog::LoadedCatalog LoadCatalogFilesOrFail(const GlobalOptions& global, const std::string& dir) {
  catalog::LoadedCatalog loaded = catalog::LoadCatalog(dir);
  if (!loaded.Errors.empty()) Fail(global, kExitBadInput, UnreadableCatalogMessage(dir, loaded.Errors));
  return loaded;
}

catalog::Catalog LoadCatalogOrFail(const GlobalOptions& global, const std::string& dir) {
  // Moves the data out of the temporary LoadedCatalog, which spares a copy of both tables.
  return std::move(LoadCatalogFilesOrFail(global, dir).Data);
}

std::string DigestText(const std::vector<uint8_t>& bytes) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::array<uint8_t, kMD5DigestBytes> digest{};
  MD5Final(digest.data(), &context);
  std::string hex;
  for (const uint8_t b : digest) {
    // Room for two hex digits and the terminating null. The leading zero is kept, so byte 0x0A
    // adds "0a" and the result has two characters per byte.
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

}  // namespace korvel::cli
