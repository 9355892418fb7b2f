// korvel catalog [DIR]: list a catalog folder's rows, known and unknown, and
// check it with the rules the build applies.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CatalogFile.h"
#include "CatalogRows.h"
#include "CommandLine.h"
#include "Commands.h"
#include "DefaultFiles.h"
#include "Dumps.h"
#include "Output.h"

namespace korvel::cli {
namespace {

using catalog::Table;

std::string RowText(const catalog::OEMXIPRow& r) { return r.Name; }
std::string RowText(const catalog::RadioRow& r) { return r.Version; }

// "  known (3): 1 Test001, 2 Test002, 4 Test004", wrapped.
template <typename RowType>
void PrintRowList(const char* what, const std::vector<uint32_t>& numbers, const std::vector<RowType>& rows) {
  std::string line = std::string("  ") + what + " (" + std::to_string(numbers.size()) + "):";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::string item = std::to_string(numbers[i]);
    // Numbers are matched against the Row field, not the position, and the scan does not stop at a
    // hit, so two rows with the same number both add their text.
    for (const RowType& r : rows)
      if (r.Row == numbers[i]) item += " " + RowText(r);
    if (i + 1 < numbers.size()) item += ",";
    // The comma is already part of item, so a wrapped line stays within 100 characters with it.
    // Three spaces here plus the one added below indent a continuation by four. An item longer
    // than the limit is not split.
    if (line.size() + 1 + item.size() > 100) {
      std::cout << line << "\n";
      line = "   ";
    }
    line += " " + item;
  }
  std::cout << line << "\n";
}

template <typename RowType>
nlohmann::json TableJson(const std::vector<RowType>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    nlohmann::json row = RowJson(rows[i]);
    // The first and last rows are never builds, whatever their fields hold: of five rows, only
    // indexes 1 to 3 can be Known. RowDetail repeats this test and RowRole makes the same
    // distinction, so change the three together.
    row["Known"] = i != 0 && i + 1 != rows.size() && rows[i].AllKnown();
    list.push_back(std::move(row));
  }
  return {{"rows", std::move(list)},
          {"known", catalog::KnownRows(rows)},
          {"unknown", catalog::UnknownRows(rows)}};
}

template <typename RowType>
void PrintTable(Table table, const std::vector<RowType>& rows) {
  // Builds are the two lists added together, so that count can be lower than the row count, which
  // takes in the whole table.
  const auto known = catalog::KnownRows(rows);
  const auto unknown = catalog::UnknownRows(rows);
  std::cout << catalog::TableFileName(table) << ": " << rows.size() << " rows, "
            << known.size() + unknown.size() << " builds, " << known.size() << " known, " << unknown.size()
            << " with unknown fields\n";
  PrintRowList("known", known, rows);
  PrintRowList("unknown", unknown, rows);
}

struct CatalogOptions {
  std::string Dir = DefaultCatalogDir();
  std::optional<uint32_t> Row;  // show this row's fields instead of the lists
  std::string Table;            // with Row: only this table ("oemxip" or "radio")
};

// Print order for PrintRowDetail. Each name must be a key that RowJson writes, since a const JSON
// object may not be indexed by an absent key, and at most 12 characters long for the padding. A
// name containing Addr makes its number print as an address.
const std::vector<const char*> kOEMXIPColumns = {"Row", "Name", "RegionAddr", "RegionSize",
                                                 "MD5Hex", "DIVAddr1", "DIVAddr2"};
const std::vector<const char*> kRadioColumns = {"Row", "PLLNum", "VersionAddr", "Version",
                                                "VersionLen", "PLLAddr1", "PLLAddr2"};

// What a row is in its table: row 0, a build (known or with unknown fields), the terminator.
template <typename RowType>
std::string RowRole(const std::vector<RowType>& rows, std::size_t i) {
  // Position decides, not the Row field, and the order of the tests matters: the only row of a
  // one-row table is both first and last, and counts as the unidentified row.
  if (i == 0) return "the unidentified row";
  if (i + 1 == rows.size()) return "the terminator";
  if (rows[i].AllKnown()) return "a known build";
  return "a build with unknown fields";
}

// One row of a table with its fields, what it is and the rules it breaks;
// null if the table has no such row.
template <typename RowType>
nlohmann::json RowDetail(Table table, const std::vector<RowType>& rows, uint32_t number,
                         const std::vector<catalog::Violation>& violations) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Row != number) continue;
    std::vector<std::string> broken;
    // The same number can occur in both tables, so the table has to match too. A violation with no
    // Row compares unequal to any number and is left out here.
    for (const auto& v : violations)
      if (v.In == table && v.Row == number) broken.push_back(v.Message);
    // The line entry is the row written afresh by RowLine, so its spacing may differ from the
    // file.
    return {{"table", std::string(catalog::TableFileName(table))},
            {"fields", RowJson(rows[i])},
            {"role", RowRole(rows, i)},
            {"Known", i != 0 && i + 1 != rows.size() && rows[i].AllKnown()},
            {"file_line", rows[i].Line},
            {"line", RowLine(rows[i])},
            {"violations", broken}};
  }
  return nullptr;
}

void PrintRowDetail(const nlohmann::json& detail, const std::vector<const char*>& columns) {
  std::cout << detail["table"].get<std::string>() << " row " << detail["fields"]["Row"].get<uint32_t>() << " (line "
            << detail["file_line"].get<std::size_t>() << "): " << detail["role"].get<std::string>() << "\n";
  for (const char* column : columns) {
    const nlohmann::json& v = detail["fields"][column];
    std::string shown = v.is_null() ? "? (not known)" : v.is_string() ? "\"" + v.get<std::string>() + "\"" : "";
    if (v.is_number()) {
      const auto n = v.get<uint32_t>();
      // Only a nonzero address goes through HexText: a RegionSize of 4096 prints as 4096, and an
      // address of 0 as 0.
      const bool address = std::string(column).find("Addr") != std::string::npos;
      shown = address && n != 0 ? HexText(n) : std::to_string(n);
    }
    // Fills the name to 12 columns, so Row gets nine spaces. The subtraction is unsigned, and a
    // longer name would wrap it to a huge count.
    std::cout << "  " << column << std::string(12 - std::string(column).size(), ' ') << shown << "\n";
  }
  for (const auto& v : detail["violations"]) std::cout << "  broken rule: " << v.get<std::string>() << "\n";
}

// korvel catalog DIR --row N: that row of each table (or of --table), with the
// rules it breaks. A row that neither table has, or a row shown that breaks a
// rule, is a problem (exit 1).
void ShowRow(const GlobalOptions& global, const CatalogOptions& options, const catalog::LoadedCatalog& loaded,
             const std::vector<catalog::Violation>& violations) {
  // One unparsed line is enough to refuse here, though the listing tolerates it: RunCatalog skips
  // the rule check in that case, and the row would seem to break nothing.
  if (!loaded.Errors.empty()) Fail(global, kExitBadInput, UnreadableCatalogMessage(options.Dir, loaded.Errors));
  const uint32_t n = *options.Row;
  const catalog::Catalog& c = loaded.Data;
  // A table excluded by --table yields the same null as a table without the row; look tells them
  // apart through options.Table.
  const nlohmann::json oem =
      options.Table == "radio" ? nlohmann::json(nullptr) : RowDetail(Table::OEMXIP, c.OEMXIP, n, violations);
  const nlohmann::json radio =
      options.Table == "oemxip" ? nlohmann::json(nullptr) : RowDetail(Table::Radio, c.Radio, n, violations);
  const bool found = !oem.is_null() || !radio.is_null();
  bool broken = false;
  std::string missing;
  // Folds one table's result into broken and missing. Asking for row 9 of a five-row radio table
  // adds "radio.txt has no row 9 (rows 0 to 4)". The test for zero rows keeps the unsigned rows -
  // 1 from wrapping.
  auto look = [&](const std::string& name, std::size_t rows, const nlohmann::json& detail) {
    if (!detail.is_null()) broken = broken || !detail["violations"].empty();
    else if (options.Table.empty() || options.Table == name)
      missing += (missing.empty() ? "" : "; ") + name + ".txt has no row " + std::to_string(n) + " (rows 0 to " +
                 std::to_string(rows == 0 ? 0 : rows - 1) + ")";
  };
  look("oemxip", c.OEMXIP.size(), oem);
  look("radio", c.Radio.size(), radio);
  // One table having the row is enough: if only oemxip has it and it breaks no rule, the status is
  // kExitOk even though missing mentions radio.
  const int status = found && !broken ? kExitOk : kExitFailure;
  if (global.Json) {
    PrintJson({{"dir", options.Dir},
               {"row", n},
               {"oemxip", oem},
               {"radio", radio},
               {"missing", missing},
               {"ok", status == kExitOk},
               {"exit_code", status}});
  } else {
    if (!oem.is_null()) PrintRowDetail(oem, kOEMXIPColumns);
    if (!radio.is_null()) PrintRowDetail(radio, kRadioColumns);
    if (!missing.empty()) std::cout << missing << "\n";
  }
  // Thrown after everything is printed, since the exception carries the exit status out of the
  // command callback.
  if (status != kExitOk) throw CLI::RuntimeError(status);
}

void RunCatalog(const GlobalOptions& global, const CatalogOptions& options) {
  const catalog::LoadedCatalog loaded = catalog::LoadCatalog(options.Dir);
  // A folder or file that cannot be read at all: one message, nothing listed.
  std::vector<catalog::ParseError> unreadable;
  for (const auto& e : loaded.Errors)
    if (e.Line == 0) unreadable.push_back(e);
  if (!unreadable.empty()) Fail(global, kExitBadInput, UnreadableCatalogMessage(options.Dir, unreadable));

  std::vector<catalog::Violation> violations;
  // Rules are checked only when everything parsed. An empty violations list therefore means a pass
  // only if Errors is empty as well, which the checked field in the JSON reports.
  if (loaded.Errors.empty()) violations = catalog::CheckCatalog(loaded.Data);
  if (options.Row) return ShowRow(global, options, loaded, violations);

  if (global.Json) {
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& e : loaded.Errors)
      errors.push_back({{"file", e.File}, {"line", e.Line}, {"message", e.Message}, {"text", e.ToString()}});
    nlohmann::json broken = nlohmann::json::array();
    for (const auto& v : violations) {
      broken.push_back({{"table", std::string(catalog::TableFileName(v.In))},
                        {"row", v.Row ? nlohmann::json(*v.Row) : nlohmann::json(nullptr)},
                        {"text", v.Text},
                        {"message", v.Message},
                        {"line", v.ToString()}});
    }
    // The exit_code value is worked out separately from the throws at the end and must keep their
    // order: with one parse error, checked and ok are false and exit_code is kExitBadInput.
    PrintJson({{"dir", options.Dir},
               {"oemxip", TableJson(loaded.Data.OEMXIP)},
               {"radio", TableJson(loaded.Data.Radio)},
               {"parse_errors", std::move(errors)},
               {"violations", std::move(broken)},
               {"checked", loaded.Errors.empty()},
               {"ok", loaded.Errors.empty() && violations.empty()},
               {"exit_code", !loaded.Errors.empty() ? kExitBadInput : !violations.empty() ? kExitFailure : kExitOk}});
  } else {
    std::cout << "Catalog " << files::Quoted(options.Dir) << "\n";
    PrintTable(Table::OEMXIP, loaded.Data.OEMXIP);
    PrintTable(Table::Radio, loaded.Data.Radio);
    if (!loaded.Errors.empty()) {
      std::cout << "Not checked: " << loaded.Errors.size() << " line(s) cannot be read:\n";
      for (const auto& e : loaded.Errors) std::cout << "  " << e.ToString() << "\n";
    } else if (violations.empty()) {
      std::cout << "Check: passed, no rule is broken\n";
    } else {
      std::cout << "Check: " << violations.size() << " broken rule(s):\n";
      for (const auto& v : violations) std::cout << "  " << v.ToString() << "\n";
    }
  }
  // Both output forms reach these throws, so JSON and text end with the same status.
  if (!loaded.Errors.empty()) throw CLI::RuntimeError(kExitBadInput);
  if (!violations.empty()) throw CLI::RuntimeError(kExitFailure);
}

}  // namespace

void AddCatalogCommand(CLI::App& app, const GlobalOptions& global) {
  // The parser keeps references to these fields and fills them after this function has returned.
  // The callback's copy of the shared pointer keeps them alive until then; global is captured by
  // reference and must still exist when the callback runs.
  auto options = std::make_shared<CatalogOptions>();
  CLI::App* cmd = app.add_subcommand(
      "catalog",
      "List a catalog folder's rows (known, and those with unknown fields) and check it with the rules the "
      "build applies, one message per broken rule naming the row");
  UsesDefaultFile(NamesFile(
      cmd->add_option("dir", options->Dir, "Folder holding oemxip.txt and radio.txt")->capture_default_str(),
      Names::InputFolder, "catalog"));
  CLI::Option* row = cmd->add_option("--row", options->Row,
                                     "Show this row's fields, what it is and the rules it breaks, in each table")
                          ->transform(NumberOption(NumberType::Unsigned32, "N"));
  // ShowRow compares Table with these exact names, so no other value may get through. Left empty,
  // it means both tables.
  cmd->add_option("--table", options->Table, "With --row: only this table")
      ->check(CLI::IsMember({"oemxip", "radio"}))
      ->needs(row);
  cmd->footer(
      "Exit status: 0 the catalog passes, 1 a rule is broken (with --row: the row breaks one or no table has "
      "it), 2 bad command line, 3 a file cannot be read or parsed, 4 standard output cannot be written.");
  cmd->callback([&global, options] { RunCatalog(global, *options); });
}

}  // namespace korvel::cli
