// Finding a catalog's tables in a DLL's image (korvel identify) on arbitrary
// bytes: the lab catalog's tables looked for in one to three runs cut from
// the input. Any crash or hang is a failure, and so is a difference where
// both tables are in the runs as they are.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BuiltInCatalog.h"
#include "CatalogFile.h"

namespace {

namespace catalog = korvel::catalog;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const catalog::Catalog& LabCatalog() {
  static const catalog::Catalog c = [] {
    auto oemxip = catalog::ParseOEMXIP(FileText(KORVEL_FUZZ_CATALOG_DIR "/oemxip.txt"), "oemxip.txt");
    auto radio = catalog::ParseRadio(FileText(KORVEL_FUZZ_CATALOG_DIR "/radio.txt"), "radio.txt");
    if (!oemxip.Errors.empty() || !radio.Errors.empty() || oemxip.Rows.empty()) __builtin_trap();
    return catalog::Catalog{std::move(oemxip.Rows), std::move(radio.Rows)};
  }();
  return c;
}

bool Holds(const std::vector<std::string>& runs, const std::string& bytes) {
  return std::any_of(runs.begin(), runs.end(), [&](const std::string& run) { return run.find(bytes) != run.npos; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int count = input.ConsumeIntegralInRange(1, 3);
  std::vector<std::string> runs;
  for (int i = 1; i < count; ++i) runs.push_back(input.ConsumeRandomLengthString(size));
  runs.push_back(input.ConsumeRemainingBytesAsString());

  const korvel::cli::BuiltInCatalog found = korvel::cli::FindBuiltInCatalog(runs, LabCatalog());
  for (const auto& d : found.Differences)
    if (d.Table.empty() || d.Field.empty() || d.Dll == d.Catalog) __builtin_trap();
  if (!found.Found && !found.Differences.empty()) __builtin_trap();
  const auto tables = korvel::cli::TableBytes(LabCatalog());
  if (!tables) __builtin_trap();
  if (Holds(runs, tables->first) && Holds(runs, tables->second) && (!found.Found || !found.Differences.empty()))
    __builtin_trap();
  return 0;
}
