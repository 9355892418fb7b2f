// korvel catalog [DIR]: list a catalog folder's rows, known and unknown, and
// check it with the rules the build applies.
#include <iostream>
#include <string>
#include <vector>

#include "CatalogFile.h"
#include "CatalogRows.h"
#include "CommandLine.h"
#include "Commands.h"
#include "DefaultFiles.h"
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
    for (const RowType& r : rows)
      if (r.Row == numbers[i]) item += " " + RowText(r);
    if (i + 1 < numbers.size()) item += ",";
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
    row["Known"] = i != 0 && i + 1 != rows.size() && rows[i].AllKnown();
    list.push_back(std::move(row));
  }
  return {{"rows", std::move(list)},
          {"known", catalog::KnownRows(rows)},
          {"unknown", catalog::UnknownRows(rows)}};
}

template <typename RowType>
void PrintTable(Table table, const std::vector<RowType>& rows) {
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
};

void RunCatalog(const GlobalOptions& global, const CatalogOptions& options) {
  const catalog::LoadedCatalog loaded = catalog::LoadCatalog(options.Dir);
  // A folder or file that cannot be read at all: one message, nothing listed.
  std::vector<catalog::ParseError> unreadable;
  for (const auto& e : loaded.Errors)
    if (e.Line == 0) unreadable.push_back(e);
  if (!unreadable.empty()) Fail(global, kExitBadInput, UnreadableCatalogMessage(options.Dir, unreadable));

  std::vector<catalog::Violation> violations;
  if (loaded.Errors.empty()) violations = catalog::CheckCatalog(loaded.Data);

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
    PrintJson({{"dir", options.Dir},
               {"oemxip", TableJson(loaded.Data.OEMXIP)},
               {"radio", TableJson(loaded.Data.Radio)},
               {"parse_errors", std::move(errors)},
               {"violations", std::move(broken)},
               {"checked", loaded.Errors.empty()},
               {"ok", loaded.Errors.empty() && violations.empty()},
               {"exit_code", !loaded.Errors.empty() ? kExitBadInput : !violations.empty() ? kExitFailure : kExitOk}});
  } else {
    std::cout << "Catalog " << options.Dir << "\n";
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
  if (!loaded.Errors.empty()) throw CLI::RuntimeError(kExitBadInput);
  if (!violations.empty()) throw CLI::RuntimeError(kExitFailure);
}

}  // namespace

void AddCatalogCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<CatalogOptions>();
  CLI::App* cmd = app.add_subcommand(
      "catalog",
      "List a catalog folder's rows (known, and those with unknown fields) and check it with the rules the "
      "build applies, one message per broken rule naming the row");
  cmd->add_option("dir", options->Dir, "Folder holding oemxip.txt and radio.txt")
      ->capture_default_str()
      ->check(NonEmpty());
  cmd->footer(
      "Exit status: 0 the catalog passes, 1 a rule is broken, 2 bad command line, 3 a file cannot be read "
      "or parsed.");
  cmd->callback([&global, options] { RunCatalog(global, *options); });
}

}  // namespace korvel::cli
