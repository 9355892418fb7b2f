#include "CatalogFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <tuple>
#include <system_error>

#include "Number.h"
#include "Input.h"
#include "OutputFile.h"
#include "Text.h"

namespace korvel::catalog {

namespace {

constexpr std::size_t kFieldCount = 7;
constexpr std::uintmax_t kMaxTableFileBytes = 16u << 20;  // far above any real table
constexpr std::string_view kOEMXIPColumns = "Row Name RegionAddr RegionSize MD5Hex DIVAddr1 DIVAddr2";
constexpr std::string_view kRadioColumns = "Row PLLNum VersionAddr Version VersionLen PLLAddr1 PLLAddr2";

// ---------------------------------------------------------------------------
// Text helpers

bool IsPrintable(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7E;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
  return buf;
}

// A text as it appears in a message: non-printable bytes as \xHH, and long
// input shortened, so that hostile files give short, printable messages.
std::string Clip(std::string_view text) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (const char c : text.substr(0, kMax)) {
    if (IsPrintable(c)) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    }
  }
  if (text.size() > kMax) out += "...";
  return out;
}

std::string Quoted(std::string_view text) { return "\"" + Clip(text) + "\""; }

std::string Shown(const std::optional<uint32_t>& value) { return value ? Hex(*value) : "?"; }

std::string Shown(const std::optional<std::string>& value) { return value ? Quoted(*value) : "?"; }

// ---------------------------------------------------------------------------
// Lines and fields

struct Field {
  bool Quoted = false;
  std::string_view Text;  // without the quotes
  std::size_t Column = 0; // 1-based
};

// Split one line into fields. Returns an empty string on success, else the error.
std::string SplitFields(std::string_view line, std::vector<Field>& fields) {
  fields.clear();
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return {};
    const std::size_t start = i;
    if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos)
        return "text starting at column " + std::to_string(start + 1) + " has no closing quote";
      if (close + 1 < line.size() && !IsBlank(line[close + 1]))
        return "text ending at column " + std::to_string(close + 1) +
               " must be followed by a space or tab";
      fields.push_back({true, line.substr(i + 1, close - i - 1), start + 1});
      i = close + 1;
    } else {
      while (i < line.size() && !IsBlank(line[i])) {
        if (line[i] == '"')
          return "quote inside the field at column " + std::to_string(start + 1) +
                 " (texts are quoted as a whole)";
        ++i;
      }
      fields.push_back({false, line.substr(start, i - start), start + 1});
    }
  }
}

// A number field, read as every number of the tools is (Number.h), at most 32
// bits and never negative; "?" when allowUnknown. Returns an empty string on
// success, else the error.
std::string ParseNumber(const Field& f, std::string_view name, bool allowUnknown,
                        std::optional<uint32_t>& out) {
  out.reset();
  if (f.Quoted) return std::string(name) + " must be a number, found text " + Quoted(f.Text);
  if (f.Text == "?") {
    if (allowUnknown) return {};
    return std::string(name) + " must be known, found ?";
  }
  const ParsedNumber n = korvel::ParseNumber(f.Text, NumberType::Unsigned32);
  switch (n.Error) {
    case NumberError::None: break;
    case NumberError::OutOfRange: return std::string(name) + " does not fit in 32 bits: " + Clip(f.Text);
    case NumberError::Malformed:
    case NumberError::Negative: return std::string(name) + " is not a number: " + Clip(f.Text);
  }
  out = static_cast<uint32_t>(n.Value);
  return {};
}

// A text field: quoted, at most maxLen characters; an unquoted "?" when
// allowUnknown. Returns an empty string on success, else the error.
std::string ParseText(const Field& f, std::string_view name, std::size_t maxLen, bool allowUnknown,
                      std::optional<std::string>& out) {
  out.reset();
  if (!f.Quoted) {
    if (f.Text == "?") {
      if (allowUnknown) return {};
      return std::string(name) + " must be known, found ?";
    }
    return std::string(name) + " must be a quoted text, found " + Clip(f.Text);
  }
  if (f.Text.size() > maxLen)
    return std::string(name) + " has " + std::to_string(f.Text.size()) + " characters, at most " +
           std::to_string(maxLen) + " allowed: " + Quoted(f.Text);
  out = std::string(f.Text);
  return {};
}

// Converts the seven fields of one line into a row; returns the error or "".
using RowReader = std::function<std::string(const std::vector<Field>&, std::size_t line)>;

void ParseLines(std::string_view text, std::string_view fileName, std::string_view columns,
                const RowReader& read, std::vector<ParseError>& errors) {
  std::vector<Field> fields;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++lineNo;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto fail = [&](std::string message) {
      errors.push_back({std::string(fileName), lineNo, std::move(message)});
    };

    if (const std::size_t bom = line.find("\xEF\xBB\xBF"); bom != std::string_view::npos) {
      fail("a byte-order mark (bytes EF BB BF) at column " + std::to_string(bom + 1) +
           "; save the file as UTF-8 without one");
      continue;
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    if (line[first] == '#') {  // a comment: any UTF-8 text
      if (!files::IsUtf8(line)) fail("a comment that is not UTF-8 text: " + files::Quoted(line));
      continue;
    }
    const auto bad = std::find_if(line.begin(), line.end(),
                                  [](char c) { return !IsPrintable(c) && c != '\t'; });
    if (bad != line.end()) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "non-printable character 0x%02X at column %zu",
                    static_cast<unsigned>(static_cast<unsigned char>(*bad)),
                    static_cast<std::size_t>(bad - line.begin()) + 1);
      fail(std::string(buf) + " (outside a comment a row holds printable ASCII only)");
      continue;
    }

    if (std::string error = SplitFields(line, fields); !error.empty()) {
      fail(std::move(error));
      continue;
    }
    if (fields.size() != kFieldCount) {
      fail("expected " + std::to_string(kFieldCount) + " fields (" + std::string(columns) +
           "), found " + std::to_string(fields.size()));
      continue;
    }
    if (std::string error = read(fields, lineNo); !error.empty()) fail(std::move(error));
  }
}

// ---------------------------------------------------------------------------
// Checking

struct Checker {
  std::vector<Violation> Out;

  void Add(Table t, std::optional<uint32_t> row, std::string_view text, std::string message) {
    Out.push_back({t, row, std::string(text), std::move(message)});
  }
};

template <typename T>
bool Is(const std::optional<T>& field, const T& value) {
  return field.has_value() && *field == value;
}

// A byte range that identification reads, and a byte that speed setting writes.
struct ReadRange {
  Table In;
  uint32_t Row;
  std::string Text;
  uint64_t Begin, End;  // [Begin, End)
  const char* What;
};

struct PatchByte {
  Table In;
  uint32_t Row;
  std::string Text;
  uint64_t Addr;
  const char* What;
};

std::string RowLabel(Table t, uint32_t row, std::string_view text) {
  std::string s = std::string(TableFileName(t)) + " row " + std::to_string(row);
  if (!text.empty()) s += " (" + Clip(text) + ")";
  return s;
}

void CheckText(Checker& c, Table t, uint32_t row, std::string_view text, std::string_view name) {
  for (std::string& problem : BuildTextProblems(text, name)) c.Add(t, row, text, std::move(problem));
}

// Row numbers must be 0, 1, 2, ... in file order. Reports the first misnumbered
// row and how many more there are.
template <typename RowType>
void CheckNumbering(Checker& c, Table t, const std::vector<RowType>& rows,
                    std::string_view (*text)(const RowType&)) {
  std::size_t firstBad = rows.size();
  std::size_t bad = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Row != i) {
      if (bad++ == 0) firstBad = i;
    }
  }
  if (bad == 0) return;
  const RowType& r = rows[firstBad];
  std::string message = "row number " + std::to_string(r.Row) + " where " + std::to_string(firstBad) +
                        " was expected: rows are numbered 0, 1, 2, ... in order";
  if (bad > 1) message += " (" + std::to_string(bad - 1) + " more rows misnumbered)";
  c.Add(t, r.Row, text(r), std::move(message));
}

std::string_view OEMText(const OEMXIPRow& r) { return r.Name; }
std::string_view RadioText(const RadioRow& r) { return r.Version; }

// Row 0 and the terminator have fixed values in every field.
void ExpectAddr(Checker& c, Table t, uint32_t row, std::string_view text, std::string_view role,
                std::string_view name, const std::optional<uint32_t>& field, uint32_t want) {
  if (Is(field, want)) return;
  c.Add(t, row, text,
        std::string(role) + ": " + std::string(name) + " must be " + Hex(want) + ", found " + Shown(field));
}

void ExpectSize(Checker& c, Table t, uint32_t row, std::string_view text, std::string_view role,
                std::string_view name, const std::optional<uint32_t>& field, uint32_t want) {
  if (Is(field, want)) return;
  c.Add(t, row, text,
        std::string(role) + ": " + std::string(name) + " must be " + std::to_string(want) + ", found " +
            (field ? std::to_string(*field) : std::string("?")));
}

void ExpectDigest(Checker& c, Table t, uint32_t row, std::string_view text, std::string_view role,
                  const std::optional<std::string>& field) {
  if (Is(field, std::string())) return;
  c.Add(t, row, text, std::string(role) + ": MD5Hex must be \"\", found " + Shown(field));
}

void ExpectNum(Checker& c, Table t, uint32_t row, std::string_view text, std::string_view role,
               std::string_view name, uint32_t field, uint32_t want) {
  if (field == want) return;
  c.Add(t, row, text,
        std::string(role) + ": " + std::string(name) + " must be " + std::to_string(want) +
            ", found " + std::to_string(field));
}

void ExpectText(Checker& c, Table t, uint32_t row, std::string_view text, std::string_view role,
                std::string_view name, const std::string& field, const std::string& want) {
  if (field == want) return;
  c.Add(t, row, text,
        std::string(role) + ": " + std::string(name) + " must be " + Quoted(want) + ", found " +
            Quoted(field));
}

constexpr const char* kRow0 = "unidentified row 0";
constexpr const char* kTerminator = "terminator";

bool IsLowerHexDigest(const std::string& s) {
  return s.size() == kDigestChars && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

void CheckOEMXIP(Checker& c, const std::vector<OEMXIPRow>& rows, std::vector<ReadRange>& reads,
                 std::vector<PatchByte>& patches) {
  const Table t = Table::OEMXIP;
  if (rows.empty()) {
    c.Add(t, std::nullopt, "", "the table has no rows; it needs at least row 0 and a terminator");
    return;
  }
  CheckNumbering(c, t, rows, &OEMText);

  const OEMXIPRow& r0 = rows.front();
  ExpectText(c, t, r0.Row, r0.Name, kRow0, "Name", r0.Name, "unidentified");
  ExpectAddr(c, t, r0.Row, r0.Name, kRow0, "RegionAddr", r0.RegionAddr, 1);
  ExpectSize(c, t, r0.Row, r0.Name, kRow0, "RegionSize", r0.RegionSize, 0);
  ExpectDigest(c, t, r0.Row, r0.Name, kRow0, r0.MD5Hex);
  ExpectAddr(c, t, r0.Row, r0.Name, kRow0, "DIVAddr1", r0.DIVAddr1, 0);
  ExpectAddr(c, t, r0.Row, r0.Name, kRow0, "DIVAddr2", r0.DIVAddr2, 0);

  std::size_t buildEnd = rows.size();  // one past the last build row
  const OEMXIPRow& last = rows.back();
  if (rows.size() >= 2 && Is(last.RegionAddr, 0u)) {
    buildEnd = rows.size() - 1;
    ExpectText(c, t, last.Row, last.Name, kTerminator, "Name", last.Name, "");
    ExpectSize(c, t, last.Row, last.Name, kTerminator, "RegionSize", last.RegionSize, 0);
    ExpectDigest(c, t, last.Row, last.Name, kTerminator, last.MD5Hex);
    ExpectAddr(c, t, last.Row, last.Name, kTerminator, "DIVAddr1", last.DIVAddr1, 0);
    ExpectAddr(c, t, last.Row, last.Name, kTerminator, "DIVAddr2", last.DIVAddr2, 0);
  } else {
    c.Add(t, std::nullopt, "",
          "the table does not end with a terminator (a last row with RegionAddr 0 after row 0)");
  }

  std::map<std::string, uint32_t> names;
  std::map<std::string, const OEMXIPRow*> digests;
  names.emplace(r0.Name, r0.Row);
  for (std::size_t i = 1; i < buildEnd; ++i) {
    const OEMXIPRow& r = rows[i];
    auto add = [&](std::string message) { c.Add(t, r.Row, r.Name, std::move(message)); };

    CheckText(c, t, r.Row, r.Name, "Name");
    if (!r.Name.empty()) {
      const auto [it, fresh] = names.emplace(r.Name, r.Row);
      if (!fresh) add("Name repeats row " + std::to_string(it->second));
    }
    if (Is(r.RegionAddr, 0u))
      add("RegionAddr 0 in a build row: a walk would end here, before the terminator");
    else if (r.RegionAddr && *r.RegionAddr % 4096 != 0)
      add("RegionAddr " + Hex(*r.RegionAddr) + " is not a multiple of 4096");
    if (Is(r.RegionSize, 0u)) add("RegionSize must be above 0");
    if (r.RegionAddr && r.RegionSize && *r.RegionAddr != 0 && *r.RegionSize != 0) {
      const uint64_t end = uint64_t{*r.RegionAddr} + *r.RegionSize;
      if (end > 0x100000000ull)
        add("the region runs past the end of the 32-bit address space");
      else
        reads.push_back({t, r.Row, r.Name, *r.RegionAddr, end, "digested region"});
    }
    if (r.MD5Hex) {
      if (!IsLowerHexDigest(*r.MD5Hex)) {
        add("MD5Hex must be 32 lower-case hex digits, found " + Quoted(*r.MD5Hex));
      } else {
        const auto [it, fresh] = digests.emplace(*r.MD5Hex, &r);
        const OEMXIPRow& first = *it->second;
        // The walk stops at the first row whose region has the digest.
        const bool sameRegion = r.RegionAddr && r.RegionSize && first.RegionAddr == r.RegionAddr &&
                                first.RegionSize == r.RegionSize;
        if (!fresh && sameRegion)
          add("shadowed by " + RowLabel(t, first.Row, first.Name) +
              ", which has the same region and MD5Hex: a walk always stops there first");
        else if (!fresh)
          add("MD5Hex repeats " + RowLabel(t, first.Row, first.Name));
      }
    }
    if (r.DIVAddr1) {
      if (*r.DIVAddr1 == 0) {
        add("DIVAddr1 must not be 0 in a build row");
      } else {
        patches.push_back({t, r.Row, r.Name, *r.DIVAddr1, "DIVAddr1"});
        if (*r.DIVAddr1 < 4)
          add("DIVAddr1 " + Hex(*r.DIVAddr1) + " leaves no room for the PLL number byte at DIVAddr1 - 4");
        else
          patches.push_back({t, r.Row, r.Name, uint64_t{*r.DIVAddr1} - 4, "the PLL number byte (DIVAddr1 - 4)"});
      }
    }
    if (r.DIVAddr2 && *r.DIVAddr2 != 0) patches.push_back({t, r.Row, r.Name, *r.DIVAddr2, "DIVAddr2"});
  }
}

void CheckRadio(Checker& c, const std::vector<RadioRow>& rows, std::vector<ReadRange>& reads,
                std::vector<PatchByte>& patches) {
  const Table t = Table::Radio;
  if (rows.empty()) {
    c.Add(t, std::nullopt, "", "the table has no rows; it needs at least row 0 and a terminator");
    return;
  }
  CheckNumbering(c, t, rows, &RadioText);

  const RadioRow& r0 = rows.front();
  ExpectNum(c, t, r0.Row, r0.Version, kRow0, "PLLNum", r0.PLLNum, 0);
  ExpectAddr(c, t, r0.Row, r0.Version, kRow0, "VersionAddr", r0.VersionAddr, 1);
  ExpectText(c, t, r0.Row, r0.Version, kRow0, "Version", r0.Version, "unidentified");
  ExpectSize(c, t, r0.Row, r0.Version, kRow0, "VersionLen", r0.VersionLen, 12);
  ExpectAddr(c, t, r0.Row, r0.Version, kRow0, "PLLAddr1", r0.PLLAddr1, 1);
  ExpectAddr(c, t, r0.Row, r0.Version, kRow0, "PLLAddr2", r0.PLLAddr2, 1);

  std::size_t buildEnd = rows.size();
  const RadioRow& last = rows.back();
  if (rows.size() >= 2 && Is(last.VersionAddr, 0u)) {
    buildEnd = rows.size() - 1;
    ExpectNum(c, t, last.Row, last.Version, kTerminator, "PLLNum", last.PLLNum, 0);
    ExpectText(c, t, last.Row, last.Version, kTerminator, "Version", last.Version, "");
    ExpectSize(c, t, last.Row, last.Version, kTerminator, "VersionLen", last.VersionLen, 0);
    ExpectAddr(c, t, last.Row, last.Version, kTerminator, "PLLAddr1", last.PLLAddr1, 0);
    ExpectAddr(c, t, last.Row, last.Version, kTerminator, "PLLAddr2", last.PLLAddr2, 0);
  } else {
    c.Add(t, std::nullopt, "",
          "the table does not end with a terminator (a last row with VersionAddr 0 after row 0)");
  }

  // Version text, VersionAddr and PLLNum of the first row that has them.
  std::map<std::tuple<std::string, uint32_t, uint32_t>, uint32_t> identities;
  for (std::size_t i = 1; i < buildEnd; ++i) {
    const RadioRow& r = rows[i];
    auto add = [&](std::string message) { c.Add(t, r.Row, r.Version, std::move(message)); };

    if (r.VersionAddr) {
      // The walk stops at the first row of the PLL whose text is at its address.
      const auto [it, fresh] = identities.emplace(std::make_tuple(r.Version, *r.VersionAddr, r.PLLNum), r.Row);
      if (!fresh)
        add("shadowed by " + RowLabel(t, it->second, r.Version) +
            ", which has the same Version at the same VersionAddr with the same PLLNum: a walk always stops there "
            "first");
    }

    CheckText(c, t, r.Row, r.Version, "Version");
    if (r.PLLNum != 2 && r.PLLNum != 3)
      add("PLLNum must be 2 or 3 in a build row, found " + std::to_string(r.PLLNum));
    if (r.VersionLen && *r.VersionLen != r.Version.size())
      add("VersionLen " + std::to_string(*r.VersionLen) + " differs from the length " +
          std::to_string(r.Version.size()) + " of Version");
    if (Is(r.VersionAddr, 0u)) {
      add("VersionAddr 0 in a build row: a walk would end here, before the terminator");
    } else if (r.VersionAddr && r.VersionLen && *r.VersionLen != 0) {
      const uint64_t end = uint64_t{*r.VersionAddr} + *r.VersionLen;
      if (end > 0x100000000ull)
        add("the version text runs past the end of the 32-bit address space");
      else
        reads.push_back({t, r.Row, r.Version, *r.VersionAddr, end, "version text"});
    }
    if (r.PLLAddr1 && *r.PLLAddr1 != 0) patches.push_back({t, r.Row, r.Version, *r.PLLAddr1, "PLLAddr1"});
    if (r.PLLAddr2 && *r.PLLAddr2 != 0) patches.push_back({t, r.Row, r.Version, *r.PLLAddr2, "PLLAddr2"});
  }
}

// No byte that speed setting writes may lie in memory that identification
// reads, or a speed change would make the next identification fail.
void CheckPatchesOutsideReads(Checker& c, const std::vector<ReadRange>& reads,
                              const std::vector<PatchByte>& patches) {
  for (const PatchByte& p : patches) {
    const ReadRange* first = nullptr;
    std::size_t hits = 0;
    for (const ReadRange& r : reads) {
      if (p.Addr >= r.Begin && p.Addr < r.End) {
        if (hits++ == 0) first = &r;
      }
    }
    if (hits == 0) continue;
    std::string message = std::string(p.What) + " " + Hex(p.Addr) + " lies inside the " + first->What +
                          " [" + Hex(first->Begin) + ", " + Hex(first->End) + ") of " +
                          RowLabel(first->In, first->Row, first->Text);
    if (hits > 1) message += " and " + std::to_string(hits - 1) + " more";
    c.Add(p.In, p.Row, p.Text, std::move(message));
  }
}

// ---------------------------------------------------------------------------
// Emitting

std::string CText(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string CNum(uint32_t v) { return Hex(v) + "u"; }
std::string CDec(uint32_t v) { return std::to_string(v) + "u"; }

template <typename RowType>
std::vector<uint32_t> BuildRows(const std::vector<RowType>& rows, bool wantKnown) {
  std::vector<uint32_t> out;
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    if (rows[i].AllKnown() == wantKnown) out.push_back(rows[i].Row);
  }
  return out;
}

// A table file: a regular file of at most kMaxTableFileBytes, read whole
// through the input layer. Returns an empty string on success, else why not.
std::string ReadTableFile(const std::filesystem::path& path, std::string& out) {
  out.clear();
  std::string why;
  std::optional<std::string> text = files::ReadInputFile(path.string(), kMaxTableFileBytes, why);
  if (!text) return "cannot be read: " + why;
  out = std::move(*text);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> BuildTextProblems(std::string_view text, std::string_view name) {
  std::vector<std::string> problems;
  if (text.empty()) problems.push_back(std::string(name) + " is empty in a build row");
  if (text.size() > kTextMax)
    problems.push_back(std::string(name) + " has " + std::to_string(text.size()) + " characters, at most " +
                       std::to_string(kTextMax) + " allowed");
  if (!std::all_of(text.begin(), text.end(), IsPrintable))
    problems.push_back(std::string(name) + " has a character that is not printable ASCII");
  if (text.find('"') != std::string_view::npos)
    problems.push_back(std::string(name) + " has a quote character, which a quoted text cannot hold");
  return problems;
}

std::string_view TableFileName(Table table) {
  return table == Table::OEMXIP ? "oemxip.txt" : "radio.txt";
}

bool OEMXIPRow::AllKnown() const {
  return RegionAddr && RegionSize && MD5Hex && DIVAddr1 && DIVAddr2;
}

bool RadioRow::AllKnown() const { return VersionAddr && VersionLen && PLLAddr1 && PLLAddr2; }

std::string ParseError::ToString() const {
  const std::string file = files::Escaped(File);
  if (Line == 0) return file + ": " + Message;
  return file + ":" + std::to_string(Line) + ": " + Message;
}

std::string Violation::ToString() const {
  std::string s(TableFileName(In));
  if (Row) {
    s += " row " + std::to_string(*Row);
    if (!Text.empty()) s += " (" + Clip(Text) + ")";
  }
  return s + ": " + Message;
}

Parsed<OEMXIPRow> ParseOEMXIP(std::string_view text, std::string_view fileName) {
  Parsed<OEMXIPRow> result;
  ParseLines(text, fileName, kOEMXIPColumns,
             [&](const std::vector<Field>& f, std::size_t line) -> std::string {
               OEMXIPRow row;
               row.Line = line;
               std::optional<uint32_t> number;
               std::optional<std::string> name;
               if (auto e = ParseNumber(f[0], "Row", false, number); !e.empty()) return e;
               row.Row = *number;
               if (auto e = ParseText(f[1], "Name", kTextMax, false, name); !e.empty()) return e;
               row.Name = *name;
               if (auto e = ParseNumber(f[2], "RegionAddr", true, row.RegionAddr); !e.empty()) return e;
               if (auto e = ParseNumber(f[3], "RegionSize", true, row.RegionSize); !e.empty()) return e;
               if (auto e = ParseText(f[4], "MD5Hex", kDigestChars, true, row.MD5Hex); !e.empty()) return e;
               if (auto e = ParseNumber(f[5], "DIVAddr1", true, row.DIVAddr1); !e.empty()) return e;
               if (auto e = ParseNumber(f[6], "DIVAddr2", true, row.DIVAddr2); !e.empty()) return e;
               result.Rows.push_back(std::move(row));
               return {};
             },
             result.Errors);
  return result;
}

Parsed<RadioRow> ParseRadio(std::string_view text, std::string_view fileName) {
  Parsed<RadioRow> result;
  ParseLines(text, fileName, kRadioColumns,
             [&](const std::vector<Field>& f, std::size_t line) -> std::string {
               RadioRow row;
               row.Line = line;
               std::optional<uint32_t> number;
               std::optional<std::string> version;
               if (auto e = ParseNumber(f[0], "Row", false, number); !e.empty()) return e;
               row.Row = *number;
               if (auto e = ParseNumber(f[1], "PLLNum", false, number); !e.empty()) return e;
               row.PLLNum = *number;
               if (auto e = ParseNumber(f[2], "VersionAddr", true, row.VersionAddr); !e.empty()) return e;
               if (auto e = ParseText(f[3], "Version", kTextMax, false, version); !e.empty()) return e;
               row.Version = *version;
               if (auto e = ParseNumber(f[4], "VersionLen", true, row.VersionLen); !e.empty()) return e;
               if (auto e = ParseNumber(f[5], "PLLAddr1", true, row.PLLAddr1); !e.empty()) return e;
               if (auto e = ParseNumber(f[6], "PLLAddr2", true, row.PLLAddr2); !e.empty()) return e;
               result.Rows.push_back(std::move(row));
               return {};
             },
             result.Errors);
  return result;
}

LoadedCatalog LoadCatalog(const std::filesystem::path& dir) {
  LoadedCatalog result;
  if (const std::string why = files::CheckInputFolder(dir.string()); !why.empty()) {
    result.Errors.push_back({dir.string(), 0, why});
    return result;
  }
  const std::filesystem::path oemPath = dir / TableFileName(Table::OEMXIP);
  const std::filesystem::path radioPath = dir / TableFileName(Table::Radio);
  std::string text;
  if (std::string error = ReadTableFile(oemPath, text); error.empty()) {
    result.OEMXIPText = text;
    auto parsed = ParseOEMXIP(text, oemPath.string());
    result.Data.OEMXIP = std::move(parsed.Rows);
    result.Errors.insert(result.Errors.end(), parsed.Errors.begin(), parsed.Errors.end());
  } else {
    result.Errors.push_back({oemPath.string(), 0, std::move(error)});
  }
  if (std::string error = ReadTableFile(radioPath, text); error.empty()) {
    result.RadioText = text;
    auto parsed = ParseRadio(text, radioPath.string());
    result.Data.Radio = std::move(parsed.Rows);
    result.Errors.insert(result.Errors.end(), parsed.Errors.begin(), parsed.Errors.end());
  } else {
    result.Errors.push_back({radioPath.string(), 0, std::move(error)});
  }
  return result;
}

std::vector<Violation> CheckCatalog(const Catalog& catalog) {
  Checker c;
  std::vector<ReadRange> reads;
  std::vector<PatchByte> patches;
  CheckOEMXIP(c, catalog.OEMXIP, reads, patches);
  CheckRadio(c, catalog.Radio, reads, patches);
  CheckPatchesOutsideReads(c, reads, patches);
  return std::move(c.Out);
}

std::vector<uint32_t> KnownRows(const std::vector<OEMXIPRow>& rows) { return BuildRows(rows, true); }
std::vector<uint32_t> KnownRows(const std::vector<RadioRow>& rows) { return BuildRows(rows, true); }
std::vector<uint32_t> UnknownRows(const std::vector<OEMXIPRow>& rows) { return BuildRows(rows, false); }
std::vector<uint32_t> UnknownRows(const std::vector<RadioRow>& rows) { return BuildRows(rows, false); }

std::string EmitCatalogSource(const Catalog& catalog) {
  std::ostringstream out;
  out << "// Generated by kvl-catgen from oemxip.txt and radio.txt. Do not edit.\n"
         "// Fields the catalog does not know compile to placeholders: walk address 1,\n"
         "// size 0, empty digest, patch address 0; such rows have Known = 0.\n"
         "#include \"ident/Catalog.h\"\n\n";

  const auto& oem = catalog.OEMXIP;
  out << "constinit const OEMXIPEntry OEMXIPTable[] = {\n";
  for (std::size_t i = 0; i < oem.size(); ++i) {
    const OEMXIPRow& r = oem[i];
    const bool build = i != 0 && i + 1 != oem.size();
    out << "    {" << CText(r.Name) << ", " << CNum(r.RegionAddr.value_or(kUnknownWalkAddr)) << ", "
        << CDec(r.RegionSize.value_or(kUnknownSize)) << ", " << CText(r.MD5Hex.value_or(""))
        << ", " << CNum(r.DIVAddr1.value_or(kUnknownPatchAddr)) << ", "
        << CNum(r.DIVAddr2.value_or(kUnknownPatchAddr)) << ", " << (build && r.AllKnown() ? "1u" : "0u")
        << "},  // row " << i << "\n";
  }
  out << "};\n\n";

  const auto& radio = catalog.Radio;
  out << "constinit const RadioEntry RadioTable[] = {\n";
  for (std::size_t i = 0; i < radio.size(); ++i) {
    const RadioRow& r = radio[i];
    const bool build = i != 0 && i + 1 != radio.size();
    out << "    {" << CDec(r.PLLNum) << ", " << CNum(r.VersionAddr.value_or(kUnknownWalkAddr)) << ", "
        << CText(r.Version) << ", " << CDec(r.VersionLen.value_or(kUnknownSize)) << ", "
        << CNum(r.PLLAddr1.value_or(kUnknownPatchAddr)) << ", "
        << CNum(r.PLLAddr2.value_or(kUnknownPatchAddr)) << ", " << (build && r.AllKnown() ? "1u" : "0u")
        << "},  // row " << i << "\n";
  }
  out << "};\n";
  return out.str();
}

int CheckAndGenerate(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& output,
                     std::ostream& diagnostics) {
  const LoadedCatalog loaded = LoadCatalog(dir);
  for (const ParseError& e : loaded.Errors) diagnostics << e.ToString() << "\n";
  if (!loaded.Errors.empty()) return files::kExitBadInput;

  const std::vector<Violation> violations = CheckCatalog(loaded.Data);
  for (const Violation& v : violations) diagnostics << v.ToString() << "\n";
  if (!violations.empty()) return files::kExitProblem;
  if (!output) return files::kExitOk;

  const output::WriteResult r =
      output::WriteOutputFile(*output, EmitCatalogSource(loaded.Data), {.IfChanged = true, .CreateFolders = true});
  if (!r.Ok()) {
    diagnostics << r.Error << "\n";
    return r.Exit;
  }
  return files::kExitOk;
}

int GenerateCatalogSource(const std::filesystem::path& dir, const std::filesystem::path& output,
                          std::ostream& diagnostics) {
  return CheckAndGenerate(dir, output, diagnostics) == files::kExitOk ? 0 : 1;
}

}  // namespace korvel::catalog
