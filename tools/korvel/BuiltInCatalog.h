// The catalog built into a DLL: its two tables as the build compiles them
// from a catalog folder, and where an image holds them, with every field in
// which the image's differ from the catalog's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CatalogFile.h"

namespace korvel::cli {

// The bytes of OEMXIPTable and RadioTable as the build compiles them from
// this catalog (kvl-catgen's placeholders for unknown fields; zero padding;
// little-endian words, laid out alike on the host and the phone). Empty if
// the catalog cannot be compiled.
std::optional<std::pair<std::string, std::string>> TableBytes(const catalog::Catalog& c);

// A field in which the image's table differs from the catalog's.
struct TableDifference {
  std::string Table;  // oemxip.txt, radio.txt
  uint32_t Row;
  std::string Field;         // the catalog file's column; Known: whether every field is known
  std::string Dll, Catalog;  // the values, as the catalog file writes them
};

struct BuiltInCatalog {
  bool Found = false;  // both tables are in the image, most rows of each as they are
  std::vector<TableDifference> Differences;
};

// Where each table lies in `runs` (the image's readable runs of bytes): the
// place that more than half of its rows point to, each row looked for by its
// bytes (a row found in more than a few places, as the terminator's zeros
// are, counts for none). Otherwise the image holds another catalog (or none).
// Where both are found, every field in which the image differs.
BuiltInCatalog FindBuiltInCatalog(const std::vector<std::string>& runs, const catalog::Catalog& catalog);

}  // namespace korvel::cli
