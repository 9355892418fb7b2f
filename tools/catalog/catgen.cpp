// kvl-catgen CATALOG_DIR OUTPUT_CPP
// kvl-catgen --check CATALOG_DIR
//
// Reads CATALOG_DIR/oemxip.txt and CATALOG_DIR/radio.txt, checks them, and
// writes the C++ source with the library's two catalog tables. Every parse
// error and broken rule is printed, one per line; then the exit status is 1
// and nothing is written. The output is left untouched when its content would
// not change, and written as every output of the tools is (OutputFile.h).
// With --check the folder is only checked and nothing is written.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "CatalogFile.h"
#include "ExitStatus.h"
#include "FileOptions.h"
#include "OutputFile.h"

namespace {

using namespace korvel;

int Usage(const std::string& problem) {
  std::cerr << "kvl-catgen: " << problem << "\nRun with --help for more information.\n";
  return files::kExitUsage;
}

int Main(int argc, char** argv) {
  CLI::App app{"kvl-catgen: check a catalog folder (oemxip.txt and radio.txt) and write the C++ source of the "
               "library's catalog tables"};
  app.set_version_flag("--version", "kvl-catgen " KORVEL_VERSION, "Print the program's version and exit");
  app.footer(
      "Usage: kvl-catgen CATALOG_DIR OUTPUT_CPP, or kvl-catgen --check CATALOG_DIR.\n"
      "Exit status: 0 success, 1 a rule of the catalog is broken, 2 bad command line (the output naming an "
      "input too), 3 a catalog file cannot be read or parsed, 4 the output cannot be written.");
  bool checkOnly = false;
  std::string dir;
  std::optional<std::string> output;
  app.add_flag("--check", checkOnly, "Only check the catalog folder; write nothing");
  files::ReadsWithin(files::NamesFile(app.add_option("catalog", dir, "The catalog folder")->required(),
                                      files::Names::InputFolder, "catalog"),
                     {std::string(catalog::TableFileName(catalog::Table::OEMXIP)),
                      std::string(catalog::TableFileName(catalog::Table::Radio))});
  files::NamesFile(app.add_option("output", output, "The C++ source to write (left as it is when unchanged)"),
                   files::Names::OutputFile, "output");
  files::SetUpCommandLine(app, [](const std::string& clash) {
    std::cerr << "kvl-catgen: " << clash << "\n";
    throw CLI::RuntimeError(files::kExitUsage);
  });
  if (const std::optional<int> ended = files::ParseCommandLine(app, argc, argv, "kvl-catgen")) return *ended;
  if (checkOnly == output.has_value())
    return Usage(checkOnly ? "--check writes nothing: name no output" : "no output named (or --check)");
  return catalog::CheckAndGenerate(dir, output ? std::optional<std::filesystem::path>(*output) : std::nullopt,
                                   std::cerr);
}

}  // namespace

int main(int argc, char** argv) { return files::FinishStdout("kvl-catgen", Main(argc, argv)); }
