#include "BuiltInCatalog.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <span>

#include "Dumps.h"
#include "ident/Catalog.h"

namespace korvel::cli {
namespace {

void PutWord(std::string& out, std::size_t at, uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A text field of `capacity` bytes, zero-padded; false if it does not fit.
bool PutText(std::string& out, std::size_t at, const std::string& text, std::size_t capacity) {
  if (text.size() >= capacity) return false;
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// A field of a catalog row as the build lays it out, and how the catalog
// file writes it.
struct TableField {
  enum Kind { Text, Address, Number };
  const char* Name;  // the column of the catalog file (Known: whether every field is known)
  std::size_t Offset, Size;
  Kind How;
};

constexpr TableField kOEMXIPFields[] = {
    {"Name", offsetof(OEMXIPEntry, Name), sizeof(OEMXIPEntry::Name), TableField::Text},
    {"RegionAddr", offsetof(OEMXIPEntry, RegionAddr), 4, TableField::Address},
    {"RegionSize", offsetof(OEMXIPEntry, RegionSize), 4, TableField::Number},
    {"MD5Hex", offsetof(OEMXIPEntry, MD5Hex), sizeof(OEMXIPEntry::MD5Hex), TableField::Text},
    {"DIVAddr1", offsetof(OEMXIPEntry, DIVAddr1), 4, TableField::Address},
    {"DIVAddr2", offsetof(OEMXIPEntry, DIVAddr2), 4, TableField::Address},
    {"Known", offsetof(OEMXIPEntry, Known), 4, TableField::Number},
};
constexpr TableField kRadioFields[] = {
    {"PLLNum", offsetof(RadioEntry, PLLNum), 4, TableField::Number},
    {"VersionAddr", offsetof(RadioEntry, VersionAddr), 4, TableField::Address},
    {"Version", offsetof(RadioEntry, Version), sizeof(RadioEntry::Version), TableField::Text},
    {"VersionLen", offsetof(RadioEntry, VersionLen), 4, TableField::Number},
    {"PLLAddr1", offsetof(RadioEntry, PLLAddr1), 4, TableField::Address},
    {"PLLAddr2", offsetof(RadioEntry, PLLAddr2), 4, TableField::Address},
    {"Known", offsetof(RadioEntry, Known), 4, TableField::Number},
};

// A field's bytes as the catalog file writes the value: a text quoted (its
// bytes up to the last that is not zero, any but printable ASCII as \xNN),
// an address in hexadecimal, a number in decimal.
std::string FieldText(const std::string& bytes, const TableField& field) {
  if (field.How != TableField::Text) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
    return field.How == TableField::Address ? HexText(value) : std::to_string(value);
  }
  const std::size_t used = bytes.find_last_not_of('\0') + 1;  // 0 when all are zero
  std::string out = "\"";
  for (std::size_t i = 0; i < used; ++i) {
    const auto u = static_cast<unsigned char>(bytes[i]);
    if (u >= 0x20 && u < 0x7F && u != '"' && u != '\\') {
      out += static_cast<char>(u);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[u >> 4] + kHex[u & 0xF];
    }
  }
  return out + "\"";
}

// Where one table of the catalog lies in the image: the table as it is, or
// else each row's bytes are looked for, and each place found names where
// the table would begin. The beginning that most rows name, if more than
// half of the rows do, is the table: the bytes there, as long as the
// catalog's table. Otherwise the image holds another catalog's table (or
// none). A row found in more than a few places (the terminator's zeros) is
// left out of the count.
std::optional<std::string> FindTable(const std::vector<std::string>& runs, const std::string& table,
                                     std::size_t rowBytes) {
  const std::boyer_moore_horspool_searcher whole(table.begin(), table.end());
  for (const std::string& run : runs)
    if (std::search(run.begin(), run.end(), whole) != run.end()) return table;
  constexpr std::size_t kMostPlaces = 4;
  const std::size_t rows = table.size() / rowBytes;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> votes;  // (run, offset) -> rows
  std::size_t voters = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string row = table.substr(i * rowBytes, rowBytes);
    const std::boyer_moore_horspool_searcher searcher(row.begin(), row.end());
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (std::size_t r = 0; r < runs.size() && places.size() <= kMostPlaces; ++r) {
      for (auto at = runs[r].begin(); places.size() <= kMostPlaces; ++at) {
        at = std::search(at, runs[r].end(), searcher);
        if (at == runs[r].end()) break;
        const auto offset = static_cast<std::size_t>(at - runs[r].begin());
        if (offset >= i * rowBytes) places.emplace_back(r, offset - i * rowBytes);
      }
    }
    if (places.size() > kMostPlaces) continue;
    ++voters;
    for (const auto& place : places) ++votes[place];
  }
  const auto best = std::max_element(votes.begin(), votes.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  if (best == votes.end() || 2 * best->second <= voters) return std::nullopt;
  const auto [run, offset] = best->first;
  if (runs[run].size() - offset < table.size()) return std::nullopt;
  return runs[run].substr(offset, table.size());
}

// Every field in which `found` (the DLL's table) differs from `expected`.
void AddDifferences(const char* name, const std::string& found, const std::string& expected, std::size_t rowBytes,
                    std::span<const TableField> fields, std::vector<TableDifference>& out) {
  for (std::size_t at = 0; at + rowBytes <= expected.size(); at += rowBytes) {
    for (const TableField& f : fields) {
      const std::string mine = found.substr(at + f.Offset, f.Size), theirs = expected.substr(at + f.Offset, f.Size);
      if (mine != theirs)
        out.push_back({name, static_cast<uint32_t>(at / rowBytes), f.Name, FieldText(mine, f), FieldText(theirs, f)});
    }
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> TableBytes(const catalog::Catalog& c) {
  using catalog::kUnknownPatchAddr;
  using catalog::kUnknownSize;
  using catalog::kUnknownWalkAddr;
  std::string oem(c.OEMXIP.size() * sizeof(OEMXIPEntry), '\0');
  for (std::size_t i = 0; i < c.OEMXIP.size(); ++i) {
    const catalog::OEMXIPRow& r = c.OEMXIP[i];
    const std::size_t at = i * sizeof(OEMXIPEntry);
    const bool build = i != 0 && i + 1 != c.OEMXIP.size();
    if (!PutText(oem, at + offsetof(OEMXIPEntry, Name), r.Name, sizeof(OEMXIPEntry::Name)) ||
        !PutText(oem, at + offsetof(OEMXIPEntry, MD5Hex), r.MD5Hex.value_or(""), sizeof(OEMXIPEntry::MD5Hex)))
      return std::nullopt;
    PutWord(oem, at + offsetof(OEMXIPEntry, RegionAddr), r.RegionAddr.value_or(kUnknownWalkAddr));
    PutWord(oem, at + offsetof(OEMXIPEntry, RegionSize), r.RegionSize.value_or(kUnknownSize));
    PutWord(oem, at + offsetof(OEMXIPEntry, DIVAddr1), r.DIVAddr1.value_or(kUnknownPatchAddr));
    PutWord(oem, at + offsetof(OEMXIPEntry, DIVAddr2), r.DIVAddr2.value_or(kUnknownPatchAddr));
    PutWord(oem, at + offsetof(OEMXIPEntry, Known), build && r.AllKnown() ? 1 : 0);
  }
  std::string radio(c.Radio.size() * sizeof(RadioEntry), '\0');
  for (std::size_t i = 0; i < c.Radio.size(); ++i) {
    const catalog::RadioRow& r = c.Radio[i];
    const std::size_t at = i * sizeof(RadioEntry);
    const bool build = i != 0 && i + 1 != c.Radio.size();
    if (!PutText(radio, at + offsetof(RadioEntry, Version), r.Version, sizeof(RadioEntry::Version)))
      return std::nullopt;
    PutWord(radio, at + offsetof(RadioEntry, PLLNum), r.PLLNum);
    PutWord(radio, at + offsetof(RadioEntry, VersionAddr), r.VersionAddr.value_or(kUnknownWalkAddr));
    PutWord(radio, at + offsetof(RadioEntry, VersionLen), r.VersionLen.value_or(kUnknownSize));
    PutWord(radio, at + offsetof(RadioEntry, PLLAddr1), r.PLLAddr1.value_or(kUnknownPatchAddr));
    PutWord(radio, at + offsetof(RadioEntry, PLLAddr2), r.PLLAddr2.value_or(kUnknownPatchAddr));
    PutWord(radio, at + offsetof(RadioEntry, Known), build && r.AllKnown() ? 1 : 0);
  }
  return std::make_pair(std::move(oem), std::move(radio));
}

BuiltInCatalog FindBuiltInCatalog(const std::vector<std::string>& runs, const catalog::Catalog& catalog) {
  BuiltInCatalog result;
  const auto tables = TableBytes(catalog);
  if (!tables || catalog.OEMXIP.empty() || catalog.Radio.empty()) return result;
  const auto oem = FindTable(runs, tables->first, sizeof(OEMXIPEntry));
  const auto radio = FindTable(runs, tables->second, sizeof(RadioEntry));
  if (!oem || !radio) return result;
  result.Found = true;
  AddDifferences("oemxip.txt", *oem, tables->first, sizeof(OEMXIPEntry), kOEMXIPFields, result.Differences);
  AddDifferences("radio.txt", *radio, tables->second, sizeof(RadioEntry), kRadioFields, result.Differences);
  return result;
}

}  // namespace korvel::cli
