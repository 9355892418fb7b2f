// kvl-catgen CATALOG_DIR OUTPUT_CPP
// kvl-catgen --check CATALOG_DIR
//
// Reads CATALOG_DIR/oemxip.txt and CATALOG_DIR/radio.txt, checks them, and
// writes the C++ source with the library's two catalog tables. Every parse
// error and broken rule is printed, one per line; then the exit status is 1
// and nothing is written. The output is left untouched when its content would
// not change, and written as every output of the tools is (OutputFile.h).
// With --check the folder is only checked and nothing is written.
#include <iostream>
#include <string_view>

#include "CatalogFile.h"

namespace {

int Usage() {
  std::cerr << "usage: kvl-catgen CATALOG_DIR OUTPUT_CPP\n"
               "       kvl-catgen --check CATALOG_DIR\n";
  return 2;
}

int Check(const char* dir) {
  using namespace korvel::catalog;
  const LoadedCatalog loaded = LoadCatalog(dir);
  for (const ParseError& e : loaded.Errors) std::cerr << e.ToString() << "\n";
  if (!loaded.Errors.empty()) return 1;
  const std::vector<Violation> violations = CheckCatalog(loaded.Data);
  for (const Violation& v : violations) std::cerr << v.ToString() << "\n";
  return violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  if (std::string_view(argv[1]) == "--check") return Check(argv[2]);
  if (std::string_view(argv[1]).starts_with("-") || std::string_view(argv[2]).starts_with("-")) return Usage();
  return korvel::catalog::GenerateCatalogSource(argv[1], argv[2], std::cerr);
}
