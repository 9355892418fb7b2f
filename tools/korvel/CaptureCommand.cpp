// korvel capture oemxip|radio: compute a catalog row from dumps of a phone's
// memory and what the user states about the build, check it against the
// catalog's rules and rows, and print it in the catalog file format.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CatalogFile.h"
#include "CatalogRows.h"
#include "CommandLine.h"
#include "Commands.h"
#include "DefaultFiles.h"
#include "Dumps.h"
#include "Output.h"
#include "OutputFile.h"

namespace korvel::cli {
namespace {

using catalog::Table;

// What both captures take. CatalogDir and Into exclude each other on the command line; when Into
// is set it is the folder that is both checked and written, and CatalogDir goes unused.
struct CommonInput {
  std::vector<std::string> Dumps;
  std::string CatalogDir = DefaultCatalogDir();
  std::string Into;  // a catalog folder to check the row against and write it into
};

// The fields of the row as the user states them. The digest is not among them because it is
// computed from the dumps. A divider address of 0 gets no line in the list of dump values.
struct OEMXIPInput : CommonInput {
  std::string Name;
  uint32_t RegionAddr = 0;
  uint32_t RegionSize = 0;
  uint32_t DIVAddr1 = 0;
  uint32_t DIVAddr2 = 0;
};

// The length of the version text is not asked for: it follows from Version. PLLAddr1 and PLLAddr2
// may stay 0, which means there is no such byte.
struct RadioInput : CommonInput {
  std::string Version;
  uint32_t VersionAddr = 0;
  uint32_t PLLNum = 0;
  uint32_t PLLAddr1 = 0;
  uint32_t PLLAddr2 = 0;
};

// What a capture found, for either table.
struct Outcome {
  // One entry here is enough to keep WriteInto from writing and to make Report end the program
  // with exit status 1.
  std::vector<std::string> Errors;    // the row must not be added as it is
  std::vector<std::string> Warnings;  // worth knowing; the row may be added
  // Keyed by the name of the slot, for the JSON report; a value is null where the dumps do not
  // hold it.
  nlohmann::json DumpValues = nlohmann::json::object();
  std::vector<std::string> DumpLines;  // the same, for people
  // Stays New unless Merge finds a row of the same build with unknown fields (Completes), or one
  // that repeats or shadows the capture (Listed).
  enum class Status { New, Completes, Listed } State = Status::New;
  // Set by Merge; it stays 0 when the table is too short to take a row, and an error is recorded
  // in that case.
  uint32_t RowNumber = 0;
  std::string ListedText;  // Name or Version of the listed row it completes or repeats
  bool DiffersFromListed = false;  // Listed: a row that the walk identifies the same way, with other fields
  std::string Written;     // with --into: the table file the row was written into
  std::string NotWritten;  // with --into: why nothing was written
};

// These words are the "status" field of the JSON report, so programs that read it depend on them.
// The last return is reached only by a value outside the enumeration.
const char* StatusName(Outcome::Status s) {
  switch (s) {
    case Outcome::Status::New: return "new";
    case Outcome::Status::Completes: return "completes";
    case Outcome::Status::Listed: return "listed";
  }
  return "";
}

// Dump bytes as text for a message: printable ASCII as it is, others as \xHH.
std::string Printable(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (const uint8_t b : bytes) {
    // The double quote and the backslash are escaped as well, since messages put the result
    // between double quotes and a literal \x41 in the data must not pass for an escape: the byte
    // 5C comes out as \x5C.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out;
}

// Ends the capture (exit 1) if `text` cannot be the Name or Version of a row
// as the catalog files write it, before anything is read or printed.
void RequireWritableText(const GlobalOptions& global, const char* option, std::string_view field,
                         const std::string& text, Table t) {
  const std::vector<std::string> problems = catalog::BuildTextProblems(text, field);
  if (problems.empty()) return;
  // The text is shown through Printable because it may hold the very bytes that are being refused,
  // such as a line break.
  std::string message = std::string(option) + " \"" + Printable(std::vector<uint8_t>(text.begin(), text.end())) +
                        "\" cannot be written in " + std::string(catalog::TableFileName(t)) + ": ";
  for (std::size_t i = 0; i < problems.size(); ++i) message += (i == 0 ? "" : "; ") + problems[i];
  Fail(global, kExitFailure, message);
}

// The byte a speed setting writes (or identification reads) at a slot, as the
// dumps hold it now.
void NoteByte(const DumpSet& dumps, const std::string& slot, uint32_t address, Outcome& out) {
  const auto bytes = dumps.Bytes(address, 1);
  // The value starts as null and is replaced only when a dump holds the address, so that a reader
  // of the JSON can tell a missing byte from one that holds 0.
  nlohmann::json entry = {{"address", address}, {"value", nullptr}};
  if (bytes) {
    entry["value"] = (*bytes)[0];
    out.DumpLines.push_back(slot + " " + HexText(address) + " holds " + std::to_string((*bytes)[0]));
  } else {
    out.DumpLines.push_back(slot + " " + HexText(address) + " is not in the dumps");
  }
  // The slot name is the key, so each call for one capture needs a name of its own; a second call
  // with the same name would replace the first entry.
  out.DumpValues[slot] = std::move(entry);
}

// Records an error when the listed row knows a field and its value is not the captured one. A
// field without a value is no conflict, since filling such fields is what completing a row means.
template <typename T>
void Conflict(const char* field, const std::optional<T>& listed, const T& captured, const std::string& label,
              Outcome& out) {
  if (!listed || *listed == captured) return;
  // Text is shown in quotes and numbers through HexText, except that 0 is shown as a bare 0. The
  // branch is chosen at compile time because the two types need different expressions.
  auto show = [](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return "\"" + v + "\"";
    else return v == 0 ? std::string("0") : HexText(v);
  };
  out.Errors.push_back(label + " lists " + field + " " + show(*listed) + ", the capture has " + show(captured));
}

// Gives for example "oemxip.txt row 4 (Rhod003)"; the parentheses are left out when the row has no
// text.
std::string Label(Table t, uint32_t row, const std::string& text) {
  std::string s = std::string(catalog::TableFileName(t)) + " row " + std::to_string(row);
  if (!text.empty()) s += " (" + text + ")";
  return s;
}

// Puts the captured row into a copy of the catalog: in place of the listed row
// it completes, or as a new row before the terminator. Then reports every rule
// the new catalog breaks that the catalog did not break before. A listed row
// that the walk identifies the same way (sameIdentity) always shadows the
// captured one: it is the build as listed, and every field that differs is an
// error. Returns the catalog with the row in it.
template <typename RowType, typename SameBuild, typename SameIdentity, typename Conflicts>
catalog::Catalog Merge(catalog::Catalog catalog, std::vector<RowType> catalog::Catalog::*table, Table t, RowType row,
                       SameBuild sameBuild, SameIdentity sameIdentity, Conflicts conflicts, Outcome& out) {
  // Violations are remembered by their text, so that the check at the end can tell the ones the
  // captured row brings in from the ones that were there already.
  std::set<std::string> before;
  for (const auto& v : catalog::CheckCatalog(catalog)) before.insert(v.ToString());
  if (!before.empty())
    out.Warnings.push_back("the catalog already breaks " + std::to_string(before.size()) +
                           " rule(s); see korvel catalog");

  std::vector<RowType>& rows = catalog.*table;
  // Row 0 and the terminator must both be there, because builds are placed between them. Returning
  // here also keeps the subtraction below from wrapping on an empty table.
  if (rows.size() < 2) {
    out.Errors.push_back(std::string(catalog::TableFileName(t)) + " has no row 0 and terminator to add a row to");
    return catalog;
  }
  // Build rows have the indexes 1 to last - 1; in a table of 5 rows they are 1, 2 and 3, and 4 is
  // the terminator.
  const std::size_t last = rows.size() - 1;
  std::optional<std::size_t> complete;
  for (std::size_t i = 1; i < last; ++i) {
    if (!sameBuild(rows[i])) continue;
    if (rows[i].AllKnown()) {
      // The copy takes the number and line of the listed row, so that neither can make an
      // otherwise equal row look different.
      RowType same = row;
      same.Row = rows[i].Row;
      same.Line = rows[i].Line;
      // An exact repeat leaves the catalog unchanged and adds no error. A fully known row of the
      // same build that differs is not decided here: it is caught by the next loop if it is
      // identified the same way, and otherwise left to the catalog's rules.
      if (RowLine(same) == RowLine(rows[i])) {
        out.State = Outcome::Status::Listed;
        out.RowNumber = rows[i].Row;
        out.ListedText = sameBuild.Text(rows[i]);
        return catalog;
      }
    } else if (!complete) {
      // The first row with unknown fields is the one to complete. The search still goes on,
      // because a later row may be an exact repeat, and that takes precedence.
      complete = i;
    }
  }
  for (std::size_t i = 1; i < last; ++i) {
    // The row about to be completed is passed over, since it will be replaced and so cannot shadow
    // the capture. Any other match ends the merge: an OEM XIP row with the same region and digest
    // but another DIVAddr2 gives Listed and one error for that field.
    if (!sameIdentity(rows[i]) || (complete && *complete == i)) continue;
    const std::string label = Label(t, rows[i].Row, sameBuild.Text(rows[i]));
    out.State = Outcome::Status::Listed;
    out.RowNumber = rows[i].Row;
    out.ListedText = sameBuild.Text(rows[i]);
    out.DiffersFromListed = true;
    // The text needs its own comparison because the conflicts callbacks leave it out. It can
    // differ only for OEM XIP rows, as the identity test for radio rows already includes Version.
    if (sameBuild.Text(rows[i]) != sameBuild.Text(row))
      out.Errors.push_back(label + " lists " + sameBuild.Field + " \"" + sameBuild.Text(rows[i]) +
                           "\", the capture has \"" + sameBuild.Text(row) + "\"");
    conflicts(rows[i], label);
    return catalog;
  }

  if (complete) {
    RowType& listed = rows[*complete];
    // Has to run before the assignment below, which overwrites the values to compare with; the
    // same holds for ListedText. Known fields that disagree become errors, but the row is still
    // put in place so that the rules can be checked on it.
    conflicts(listed, Label(t, listed.Row, sameBuild.Text(listed)));
    row.Row = listed.Row;
    out.ListedText = sameBuild.Text(listed);
    // This replaces the Line of the listed row as well, which is why WriteInto takes line numbers
    // from the catalog as loaded and not from the merged one.
    listed = row;
    out.State = Outcome::Status::Completes;
  } else {
    // The new row takes the number of the terminator, which moves up by one: with a terminator
    // numbered 7, the row becomes 7 and the terminator 8. The renumbering comes before the
    // insertion, after which index last is the new row.
    row.Row = rows[last].Row;
    rows[last].Row += 1;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(last), row);
    out.State = Outcome::Status::New;
  }
  out.RowNumber = row.Row;
  for (const auto& v : catalog::CheckCatalog(catalog))
    if (!before.count(v.ToString())) out.Errors.push_back(v.ToString());
  return catalog;
}

// Lines of a table file, each without its line end; `crlf` if the file ends
// its lines with CR LF.
std::vector<std::string> SplitLines(const std::string& text, bool& crlf) {
  std::vector<std::string> lines;
  // A single CR LF anywhere makes the whole file count as CR LF, and WriteInto then ends every
  // line that way.
  crlf = text.find("\r\n") != std::string::npos;
  std::size_t at = 0;
  // A line end at the end of the text does not add an empty line: "a\nb\n" and "a\nb" both give
  // two lines, and WriteInto puts a line end after each of them.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// Lets WriteInto, written once for both tables, pick the parser by row type. There is no general
// definition, so a new row type needs its own specialization.
template <typename RowType>
catalog::Parsed<RowType> ParseTable(std::string_view text, std::string_view file);
template <>
catalog::Parsed<catalog::OEMXIPRow> ParseTable(std::string_view text, std::string_view file) {
  return catalog::ParseOEMXIP(text, file);
}
template <>
catalog::Parsed<catalog::RadioRow> ParseTable(std::string_view text, std::string_view file) {
  return catalog::ParseRadio(text, file);
}

// --into: the captured row written into the table file of the catalog folder,
// as the file's own lines edited (its comments stay): a new row after the last
// build row with the terminator after it renumbered, or the line of the row it
// completes replaced. The result must read back as `merged` and pass every
// rule before it is written, through the tools' output layer.
template <typename RowType>
void WriteInto(const GlobalOptions& global, const std::string& dir, const catalog::LoadedCatalog& loaded,
               const catalog::Catalog& merged, std::vector<RowType> catalog::Catalog::*table, Table t,
               const std::string& text, Outcome& out) {
  if (!out.Errors.empty()) return void(out.NotWritten = "the row is not ready");
  if (out.State == Outcome::Status::Listed) return void(out.NotWritten = "the build is listed already");
  if (const auto broken = catalog::CheckCatalog(merged); !broken.empty())
    return void(out.Errors.push_back("the catalog " + dir + " breaks " + std::to_string(broken.size()) +
                                     " rule(s) (see korvel catalog " + dir + "); nothing is written into it"));

  const std::vector<RowType>& before = loaded.Data.*table;
  const std::vector<RowType>& after = merged.*table;
  bool crlf = false;
  std::vector<std::string> lines = SplitLines(text, crlf);
  const std::size_t row = out.RowNumber;
  if (out.State == Outcome::Status::Completes) {
    lines[before[row].Line - 1] = RowLine(after[row]);
  } else {
    const std::size_t terminator = before.back().Line - 1;
    lines[terminator] = RowLine(after.back());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(before[before.size() - 2].Line), RowLine(after[row]));
  }
  std::string edited;
  for (const std::string& line : lines) edited += line + (crlf ? "\r\n" : "\n");

  const std::string file = (std::filesystem::path(dir) / catalog::TableFileName(t)).string();
  const auto reread = ParseTable<RowType>(edited, file);
  bool same = reread.Errors.empty() && reread.Rows.size() == after.size();
  for (std::size_t i = 0; same && i < after.size(); ++i) same = RowLine(reread.Rows[i]) == RowLine(after[i]);
  if (!same) return void(out.Errors.push_back(file + ": the edited file would not read as the catalog with the row; "
                                              "nothing is written"));
  // Written only over the file as it was read.
  const catalog::LoadedCatalog now = LoadCatalogFilesOrFail(global, dir);
  if ((t == Table::OEMXIP ? now.OEMXIPText : now.RadioText) != text)
    return void(out.Errors.push_back(file + " changed while the capture ran; nothing is written"));
  // A row that is ready but cannot be written is an output that failed, not a
  // problem with the row.
  const output::WriteResult written = output::WriteOutputFile(file, edited, {.ReplacesInput = true});
  if (!written.Ok()) Fail(global, static_cast<ExitCode>(written.Exit), written.Error);
  out.Written = file;
}

// Prints the outcome as JSON or as text for people, then ends the command with a failure if there
// are errors. The row passed in must already carry its final number, because it is printed as it
// stands.
template <typename RowType>
void Report(const GlobalOptions& global, Table t, const std::string& dir, const RowType& row,
            const std::vector<std::string>& summary, const Outcome& out) {
  const std::string file(catalog::TableFileName(t));
  if (global.Json) {
    PrintJson({{"table", file},
               {"catalog", dir},
               {"row", RowJson(row)},
               {"line", RowLine(row)},
               {"status", StatusName(out.State)},
               {"row_number", out.RowNumber},
               {"dump", out.DumpValues},
               {"errors", out.Errors},
               {"written", out.Written.empty() ? nlohmann::json(nullptr) : nlohmann::json(out.Written)},
               {"warnings", out.Warnings},
               {"ok", out.Errors.empty()},
               {"exit_code", out.Errors.empty() ? kExitOk : kExitFailure}});
  } else {
    for (const auto& line : summary) std::cout << line << "\n";
    for (const auto& line : out.DumpLines) std::cout << "  " << line << "\n";
    // Having no errors is the one test of readiness, and the JSON fields "ok" and "exit_code" use
    // it too. Warnings do not count.
    const bool ready = out.Errors.empty();
    switch (out.State) {
      // A listed build can have errors without differing from its row: a radio capture may repeat
      // the row exactly while the dumps do not hold the version text. That case gets the last
      // wording.
      case Outcome::Status::Listed:
        std::cout << "The catalog " << files::Quoted(dir) << " already lists this build as " << file << " row "
                  << out.RowNumber << " (" << out.ListedText << ")"
                  << (ready                   ? ".\n"
                      : out.DiffersFromListed ? ", and a walk always stops there; the capture differs from it:\n"
                                              : ", but the capture is not ready:\n");
        break;
      case Outcome::Status::Completes:
        if (ready && !out.Written.empty())
          std::cout << "This capture completes " << file << " row " << out.RowNumber << " (" << out.ListedText
                    << "), whose data was unknown:\n";
        else if (ready)
          std::cout << "This capture completes " << file << " row " << out.RowNumber << " (" << out.ListedText
                    << "), whose data is unknown: replace that row's line in " << file << " with\n";
        else
          std::cout << "This capture would complete " << file << " row " << out.RowNumber << " ("
                    << out.ListedText << "), whose data is unknown, but it is not ready:\n";
        break;
      // The row number printed is the old number of the terminator, so the text tells the user to
      // give the terminator the next one, such as 8 for a new row 7.
      case Outcome::Status::New:
        if (ready && !out.Written.empty())
          std::cout << "This is a new build, row " << out.RowNumber << " of " << file << ":\n";
        else if (ready)
          std::cout << "This is a new build: add it to " << file << " as row " << out.RowNumber
                    << ", before the terminator, and number the terminator " << out.RowNumber + 1 << ":\n";
        else
          std::cout << "This would be a new build, row " << out.RowNumber << " of " << file
                    << ", but it is not ready to add:\n";
        break;
    }
    // A listed build never takes this branch, as WriteInto writes nothing for it, so the wording
    // only has to tell a new row from a completed one.
    if (ready && !out.Written.empty()) {
      std::cout << "\n" << RowLine(row) << "\n\nWritten into " << out.Written
                << (out.State == Outcome::Status::New ? ", before the terminator, now row " +
                                                            std::to_string(out.RowNumber + 1) + "."
                                                      : ", in place of that row.")
                << "\n";
    } else if (ready) {
      std::cout << "\n" << HeaderLine(t) << "\n" << RowLine(row) << "\n\n";
    }
    else std::cout << "  as captured: " << RowLine(row) << "\n";
    for (const auto& w : out.Warnings) std::cout << "warning: " << w << "\n";
    if (out.Errors.empty()) {
      std::cout << "Checked against the catalog " << files::Quoted(dir) << ": no rule is broken.\n";
    } else {
      std::cout << out.Errors.size() << " error(s):\n";
      for (const auto& e : out.Errors) std::cout << "error: " << e << "\n";
    }
    if (!out.NotWritten.empty()) std::cout << "Nothing written into " << dir << ": " << out.NotWritten << ".\n";
  }
  // Thrown last so that either form of the report is printed in full first; the status is the one
  // the JSON gives as "exit_code".
  if (!out.Errors.empty()) throw CLI::RuntimeError(kExitFailure);
}

// Builds the row from the options and the digest of the region, then hands it to Merge, WriteInto
// and Report in that order. Each of them relies on what the one before left in the outcome.
void CaptureOEMXIP(const GlobalOptions& global, const OEMXIPInput& in) {
  RequireWritableText(global, "--name", "Name", in.Name, Table::OEMXIP);
  const DumpSet dumps = ReadDumpsOrFail(global, in.Dumps);
  const std::string dir = in.Into.empty() ? in.CatalogDir : in.Into;
  const catalog::LoadedCatalog loaded = LoadCatalogFilesOrFail(global, dir);
  const catalog::Catalog& catalog = loaded.Data;

  Outcome out;
  catalog::OEMXIPRow row;
  row.Name = in.Name;
  row.RegionAddr = in.RegionAddr;
  row.RegionSize = in.RegionSize;
  row.DIVAddr1 = in.DIVAddr1;
  row.DIVAddr2 = in.DIVAddr2;

  const auto region = dumps.Bytes(in.RegionAddr, in.RegionSize);
  if (!region) {
    const auto gap = dumps.FirstGap(in.RegionAddr, in.RegionSize);
    // Without the whole region there is no digest and so no row, which is why this ends the
    // capture instead of adding an error. Fail must not return, as the region is read right after.
    // The end of the range is worked out in 64 bits: FFFFF000 plus 1000 (hex) is 100000000, which
    // 32 bits would turn into 0.
    Fail(global, kExitFailure,
         "the dumps do not hold the region " +
             RangeText(in.RegionAddr, uint64_t{in.RegionAddr} + in.RegionSize) + ": no dump holds " +
             HexText(*gap));
  }
  row.MD5Hex = DigestText(*region);

  // For an address below 4 the subtraction would wrap to the top of the address space. Otherwise
  // the byte read lies 4 before the divider: 1000 for a DIVAddr1 of 1004 (hex). What is found here
  // gives at most a warning, so the row can still be ready.
  if (in.DIVAddr1 >= 4) {
    NoteByte(dumps, "PLL number byte (DIVAddr1 - 4)", in.DIVAddr1 - 4, out);
    const auto pll = dumps.Bytes(in.DIVAddr1 - 4, 1);
    if (!pll)
      out.Warnings.push_back("the PLL number byte at " + HexText(in.DIVAddr1 - 4) +
                             " is not in the dumps: cannot tell from which PLL this build runs the CPU");
    else if ((*pll)[0] != 2 && (*pll)[0] != 3)
      out.Warnings.push_back("the PLL number byte at " + HexText(in.DIVAddr1 - 4) + " holds " +
                             std::to_string((*pll)[0]) +
                             ", not 2 or 3: no radio row would apply and the library would not set a "
                             "speed; is DIVAddr1 right?");
  }
  if (in.DIVAddr1 != 0) NoteByte(dumps, "DIVAddr1", in.DIVAddr1, out);
  if (in.DIVAddr2 != 0) NoteByte(dumps, "DIVAddr2", in.DIVAddr2, out);

  // Tells Merge which rows are of the same build, and supplies the field name and text for its
  // messages. It refers to the name in the input, which outlives the call.
  struct SameName {
    const std::string& name;
    const char* Field = "Name";
    bool operator()(const catalog::OEMXIPRow& r) const { return r.Name == name; }
    std::string Text(const catalog::OEMXIPRow& r) const { return r.Name; }
  };
  // The walk stops at the first row whose region has the digest.
  auto sameRegion = [&](const catalog::OEMXIPRow& r) {
    // A listed field without a value is not equal to a captured one, so a row whose region or
    // digest is unknown never counts as the same.
    return r.RegionAddr == row.RegionAddr && r.RegionSize == row.RegionSize && r.MD5Hex == row.MD5Hex;
  };
  // Name is left out: it is equal for a row being completed, and Merge itself compares it for a
  // row that shadows the capture.
  auto conflicts = [&](const catalog::OEMXIPRow& listed, const std::string& label) {
    Conflict("RegionAddr", listed.RegionAddr, in.RegionAddr, label, out);
    Conflict("RegionSize", listed.RegionSize, in.RegionSize, label, out);
    Conflict("MD5Hex", listed.MD5Hex, *row.MD5Hex, label, out);
    Conflict("DIVAddr1", listed.DIVAddr1, in.DIVAddr1, label, out);
    Conflict("DIVAddr2", listed.DIVAddr2, in.DIVAddr2, label, out);
  };
  // Merge takes the catalog by value, so the loaded one keeps its rows and line numbers as read,
  // and WriteInto needs both.
  const catalog::Catalog merged =
      Merge(catalog, &catalog::Catalog::OEMXIP, Table::OEMXIP, row, SameName{in.Name}, sameRegion, conflicts, out);
  // Merge numbered its own copy of the row, so the number has to be brought back here before the
  // row is printed.
  row.Row = out.RowNumber;
  // Comes before Report, because writing may add errors that have to show in the report and in the
  // exit status.
  if (!in.Into.empty())
    WriteInto(global, dir, loaded, merged, &catalog::Catalog::OEMXIP, Table::OEMXIP, loaded.OEMXIPText, out);

  Report(global, Table::OEMXIP, dir, row,
         {"OEM XIP build \"" + in.Name + "\": region " +
              RangeText(in.RegionAddr, uint64_t{in.RegionAddr} + in.RegionSize) + ", " +
              std::to_string(in.RegionSize) + " bytes, MD5 " + *row.MD5Hex,
          "In the dumps:"},
         out);
}

// Takes the same path as CaptureOEMXIP, but the options alone give the whole row and the dumps
// only confirm it. A version text that is missing or different is therefore an error in the report
// and does not cut the capture short.
void CaptureRadio(const GlobalOptions& global, const RadioInput& in) {
  RequireWritableText(global, "--version", "Version", in.Version, Table::Radio);
  const DumpSet dumps = ReadDumpsOrFail(global, in.Dumps);
  const std::string dir = in.Into.empty() ? in.CatalogDir : in.Into;
  const catalog::LoadedCatalog loaded = LoadCatalogFilesOrFail(global, dir);
  const catalog::Catalog& catalog = loaded.Data;

  Outcome out;
  catalog::RadioRow row;
  row.PLLNum = in.PLLNum;
  row.VersionAddr = in.VersionAddr;
  row.Version = in.Version;
  // Counts the bytes of the text without a terminating null, so a version of 11 characters in
  // ASCII gives 11.
  row.VersionLen = static_cast<uint32_t>(in.Version.size());
  row.PLLAddr1 = in.PLLAddr1;
  row.PLLAddr2 = in.PLLAddr2;

  // Identification compares exactly VersionLen bytes at VersionAddr.
  const auto text = dumps.Bytes(in.VersionAddr, *row.VersionLen);
  nlohmann::json held = nullptr;
  if (!text) {
    const auto gap = dumps.FirstGap(in.VersionAddr, *row.VersionLen);
    out.Errors.push_back("the dumps do not hold the version text " +
                         RangeText(in.VersionAddr, uint64_t{in.VersionAddr} + *row.VersionLen) +
                         ": no dump holds " + HexText(*gap));
    out.DumpLines.push_back("version text at " + HexText(in.VersionAddr) + " is not in the dumps");
  } else {
    held = Printable(*text);
    out.DumpLines.push_back("version text at " + HexText(in.VersionAddr) + ": \"" + Printable(*text) + "\"");
    // Compares length and every byte, null bytes included, since the string is built from the
    // range and not from a C string.
    if (std::string(text->begin(), text->end()) != in.Version)
      out.Errors.push_back("the dumps hold \"" + Printable(*text) + "\" at " + HexText(in.VersionAddr) +
                           ", not the version \"" + in.Version + "\"");
  }
  out.DumpValues["Version"] = {{"address", in.VersionAddr}, {"text", held}};
  if (in.PLLAddr1 != 0) NoteByte(dumps, "PLLAddr1", in.PLLAddr1, out);
  if (in.PLLAddr2 != 0) NoteByte(dumps, "PLLAddr2", in.PLLAddr2, out);

  // The PLL number is part of what makes a build here: a row with the same version text for the
  // other PLL is a different build and is neither completed nor repeated.
  struct SameVersion {
    const std::string& version;
    uint32_t pllNum;
    const char* Field = "Version";
    bool operator()(const catalog::RadioRow& r) const { return r.Version == version && r.PLLNum == pllNum; }
    std::string Text(const catalog::RadioRow& r) const { return r.Version; }
  };
  // The walk of a PLL stops at the first row whose text is at its address.
  auto sameText = [&](const catalog::RadioRow& r) {
    // Stricter than SameVersion by the address. A row with the same version and PLL at another
    // address does not shadow the capture.
    return r.Version == row.Version && r.VersionAddr == row.VersionAddr && r.PLLNum == row.PLLNum;
  };
  // Version and PLLNum are left out because both tests given to Merge already require them to be
  // equal.
  auto conflicts = [&](const catalog::RadioRow& listed, const std::string& label) {
    Conflict("VersionAddr", listed.VersionAddr, in.VersionAddr, label, out);
    Conflict("VersionLen", listed.VersionLen, *row.VersionLen, label, out);
    Conflict("PLLAddr1", listed.PLLAddr1, in.PLLAddr1, label, out);
    Conflict("PLLAddr2", listed.PLLAddr2, in.PLLAddr2, label, out);
  };
  const catalog::Catalog merged = Merge(catalog, &catalog::Catalog::Radio, Table::Radio, row,
                                        SameVersion{in.Version, in.PLLNum}, sameText, conflicts, out);
  row.Row = out.RowNumber;
  if (!in.Into.empty())
    WriteInto(global, dir, loaded, merged, &catalog::Catalog::Radio, Table::Radio, loaded.RadioText, out);

  Report(global, Table::Radio, dir, row,
         {"Radio build \"" + in.Version + "\" for PLL" + std::to_string(in.PLLNum) + ": version text at " +
              HexText(in.VersionAddr) + ", " + std::to_string(*row.VersionLen) + " bytes",
          "In the dumps:"},
         out);
}

void AddCommon(CLI::App& cmd, CommonInput& in) {
  // The option is kept so that --into can exclude it; giving both is an error on the command line.
  CLI::Option* catalogDir = UsesDefaultFile(NamesFile(
      cmd.add_option("--catalog", in.CatalogDir, "Catalog folder to check the row against")->capture_default_str(),
      Names::InputFolder, "catalog"));
  NamesFile(cmd.add_option("--into", in.Into,
                           "Catalog folder to check the row against and, when it is ready, write it into (a new row "
                           "before the terminator, which is renumbered, or in place of the row it completes)")
                ->excludes(catalogDir),
            Names::InputFolder, "catalog");
  AddDumpArguments(cmd, in.Dumps)->required();
}

}  // namespace

// Only describes the commands. The parser later fills the input structures and runs the callback
// of the subcommand that was named, so global must still exist then and is read only at that
// point.
void AddCaptureCommand(CLI::App& app, const GlobalOptions& global) {
  CLI::App* capture = app.add_subcommand(
      "capture",
      "Compute a catalog row from dumps of the phone's memory, check it against the catalog, and print it "
      "in the catalog file format");
  // Exactly one of the two subcommands must follow, so capture alone is refused.
  capture->require_subcommand(1, 1);
  capture->footer(
      "Exit status: 0 the row is ready to add (or already listed, or written with --into), 1 it breaks a rule, "
      "does not match the dumps or differs from the listed row that shadows it, 2 bad command line, 3 a dump or "
      "the catalog cannot be read, 4 standard output (or the catalog with --into) cannot be written.");

  // The options are bound to fields of this structure and used after this function has returned.
  // The callback holds a copy of the shared pointer, which keeps the structure alive as long as
  // the command; a local variable would be gone by then.
  auto oem = std::make_shared<OEMXIPInput>();
  CLI::App* o = capture->add_subcommand("oemxip", "Capture an OEM XIP build's row (oemxip.txt)");
  o->add_option("--name", oem->Name, "The build's Name, e.g. Rhod003")->required();
  o->add_option("--region", oem->RegionAddr, "Physical address of the digested region")
      ->required()->transform(NumberOption(NumberType::Unsigned32, "ADDR"));
  o->add_option("--size", oem->RegionSize, "Bytes in the digested region")
      ->required()->transform(NumberOption(NumberType::Unsigned32, "N"));
  o->add_option("--div1", oem->DIVAddr1, "Physical address of the first divider byte")
      ->required()->transform(NumberOption(NumberType::Unsigned32, "ADDR"));
  o->add_option("--div2", oem->DIVAddr2, "Physical address of the second divider byte (default 0: none)")
      ->transform(NumberOption(NumberType::Unsigned32, "ADDR"));
  AddCommon(*o, *oem);
  o->callback([&global, oem] { CaptureOEMXIP(global, *oem); });

  auto radio = std::make_shared<RadioInput>();
  CLI::App* r = capture->add_subcommand("radio", "Capture a radio build's row (radio.txt)");
  r->add_option("--version", radio->Version, "The version text as radio memory holds it")->required();
  r->add_option("--version-addr", radio->VersionAddr, "Physical address of the version text")
      ->required()->transform(NumberOption(NumberType::Unsigned32, "ADDR"));
  // CLI11 runs a transform ahead of a check, so the text has been read as a number when membership
  // is tested. Any value but 2 or 3 is refused as a bad command line before a dump is opened.
  r->add_option("--pll-num", radio->PLLNum, "PLL that the OEM XIP build runs the CPU from")
      ->required()
      ->transform(NumberOption(NumberType::Unsigned32, "2|3"))
      ->check(CLI::IsMember({2u, 3u}));
  r->add_option("--pll1", radio->PLLAddr1, "Physical address of the first PLL multiplier byte (default 0: none)")
      ->transform(NumberOption(NumberType::Unsigned32, "ADDR"));
  r->add_option("--pll2", radio->PLLAddr2, "Physical address of the second PLL multiplier byte (default 0: none)")
      ->transform(NumberOption(NumberType::Unsigned32, "ADDR"));
  AddCommon(*r, *radio);
  r->callback([&global, radio] { CaptureRadio(global, *radio); });
}

}  // namespace korvel::cli
