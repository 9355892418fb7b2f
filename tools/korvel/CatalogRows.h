// Catalog rows as the korvel program shows them: as lines of the catalog
// files (ready to paste into oemxip.txt or radio.txt) and as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CatalogFile.h"
#include "Commands.h"

namespace korvel::cli {

// A row as one line of its table file, columns aligned as in the project's files.
std::string RowLine(const catalog::OEMXIPRow& row);
std::string RowLine(const catalog::RadioRow& row);
// The column header comment of each file.
std::string HeaderLine(catalog::Table table);

// A row's fields; fields written as "?" are null.
nlohmann::json RowJson(const catalog::OEMXIPRow& row);
nlohmann::json RowJson(const catalog::RadioRow& row);

// The MD5 digest of `bytes` as the catalog writes it: 32 lower-case hex digits.
std::string DigestText(const std::vector<uint8_t>& bytes);

// "catalog DIR: no such folder", or every problem of the files under one line.
std::string UnreadableCatalogMessage(const std::string& dir, const std::vector<catalog::ParseError>& errors);

// The catalog in dir; ends the command with kExitBadInput, listing every
// problem, if a file cannot be read or parsed.
catalog::Catalog LoadCatalogOrFail(const GlobalOptions& global, const std::string& dir);
// The same, with the texts of the files as read.
catalog::LoadedCatalog LoadCatalogFilesOrFail(const GlobalOptions& global, const std::string& dir);

}  // namespace korvel::cli
