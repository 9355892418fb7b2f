// Host-side access to the catalog data files (oemxip.txt, radio.txt): parsing,
// the consistency rules the library relies on, and the C++ source with the
// constant tables that the library is built with. See catalog/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::catalog {

inline constexpr std::size_t kTextMax = 12;      // Name, Version
inline constexpr std::size_t kDigestChars = 32;  // MD5Hex

enum class Table { OEMXIP, Radio };

// "oemxip.txt" or "radio.txt".
std::string_view TableFileName(Table table);

// One row of oemxip.txt. An empty optional is a field written as "?".
struct OEMXIPRow {
  uint32_t Row = 0;
  std::string Name;
  std::optional<uint32_t> RegionAddr;
  std::optional<uint32_t> RegionSize;
  std::optional<std::string> MD5Hex;
  std::optional<uint32_t> DIVAddr1;
  std::optional<uint32_t> DIVAddr2;
  std::size_t Line = 0;  // line in the file it was read from; 0 if not read from a file

  bool AllKnown() const;
};

// One row of radio.txt. An empty optional is a field written as "?".
struct RadioRow {
  uint32_t Row = 0;
  uint32_t PLLNum = 0;
  std::optional<uint32_t> VersionAddr;
  std::string Version;
  std::optional<uint32_t> VersionLen;
  std::optional<uint32_t> PLLAddr1;
  std::optional<uint32_t> PLLAddr2;
  std::size_t Line = 0;

  bool AllKnown() const;
};

struct ParseError {
  std::string File;
  std::size_t Line = 0;  // 1-based; 0 when the error concerns the whole file
  std::string Message;

  std::string ToString() const;  // "FILE:LINE: MESSAGE" (or "FILE: MESSAGE")
};

template <typename RowType>
struct Parsed {
  std::vector<RowType> Rows;  // the lines that parsed, in file order
  std::vector<ParseError> Errors;
};

// Parse the text of one table file. Lines with an error are left out of Rows;
// every such line gives one error. fileName is only used in the errors.
Parsed<OEMXIPRow> ParseOEMXIP(std::string_view text, std::string_view fileName);
Parsed<RadioRow> ParseRadio(std::string_view text, std::string_view fileName);

struct Catalog {
  std::vector<OEMXIPRow> OEMXIP;
  std::vector<RadioRow> Radio;
};

struct LoadedCatalog {
  Catalog Data;
  std::vector<ParseError> Errors;
  std::string OEMXIPText, RadioText;  // the files as read, for a tool that edits them
};

// Read and parse DIR/oemxip.txt and DIR/radio.txt: regular files of at most
// 16 MiB. A DIR that is not a folder gives one error naming it, and nothing else.
LoadedCatalog LoadCatalog(const std::filesystem::path& dir);

// Why a text cannot be the Name or Version of a build row, as written in a
// file and checked (the reader's and the checker's rules together: not empty,
// at most kTextMax printable ASCII characters, no quote character); one
// message per problem, each starting with `name`. Empty when it can.
std::vector<std::string> BuildTextProblems(std::string_view text, std::string_view name);

// A broken rule, reported against one row (or the whole table if Row is empty).
struct Violation {
  Table In = Table::OEMXIP;
  std::optional<uint32_t> Row;  // the row number as written in the file
  std::string Text;             // that row's Name or Version
  std::string Message;

  std::string ToString() const;  // "oemxip.txt row 3 (Rhod003): MESSAGE"
};

// Every rule of the catalog that the data breaks, one violation per broken
// rule and row. Fields written as "?" are not checked.
std::vector<Violation> CheckCatalog(const Catalog& catalog);

// Build rows (all rows but row 0 and the terminator, taken as the first and
// last row) whose fields are all known, or that have at least one "?" field.
std::vector<uint32_t> KnownRows(const std::vector<OEMXIPRow>& rows);
std::vector<uint32_t> KnownRows(const std::vector<RadioRow>& rows);
std::vector<uint32_t> UnknownRows(const std::vector<OEMXIPRow>& rows);
std::vector<uint32_t> UnknownRows(const std::vector<RadioRow>& rows);

// Placeholders that unknown fields compile to.
inline constexpr uint32_t kUnknownWalkAddr = 1;   // RegionAddr, VersionAddr: the walk goes on
inline constexpr uint32_t kUnknownSize = 0;       // RegionSize, VersionLen
inline constexpr uint32_t kUnknownPatchAddr = 0;  // DIVAddr1/2, PLLAddr1/2: no byte

// The C++ source defining OEMXIPTable and RadioTable, one row per line. Meant
// for a catalog that passes CheckCatalog; row 0 is the first row and the
// terminator the last one.
std::string EmitCatalogSource(const Catalog& catalog);

// What kvl-catgen does: load and check the catalog in dir, print every parse
// error and then (if both files parsed) every violation to diagnostics, one per
// line, and write the generated source to output if there were none.
// Returns the process exit status: 0 on success.
// Loads and checks the catalog folder dir and, if output is given, writes
// its source there (left untouched when unchanged, folders created). Every
// problem goes to diagnostics, one per line. Returns the exit status of the
// host programs (ExitStatus.h): 0, 1 a broken rule, 3 a file that cannot be
// read or parsed, 2 or 4 the output refused or not written.
int CheckAndGenerate(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& output,
                     std::ostream& diagnostics);

int GenerateCatalogSource(const std::filesystem::path& dir, const std::filesystem::path& output,
                          std::ostream& diagnostics);

}  // namespace korvel::catalog
