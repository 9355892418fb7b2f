// The catalog reader and checker on arbitrary text: parse errors and rule
// violations are fine, anything else (a crash, an exception, a hang) is not.
// A catalog that parses and passes every rule must also generate a source.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "CatalogFile.h"

namespace catalog = korvel::catalog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The OEM XIP file's text, up to a length taken from the input, then the radio file's.
  const std::string oemxipText = input.ConsumeRandomLengthString(size);
  const std::string radioText = input.ConsumeRemainingBytesAsString();

  auto oemxip = catalog::ParseOEMXIP(oemxipText, "oemxip.txt");
  auto radio = catalog::ParseRadio(radioText, "radio.txt");
  for (const auto& e : oemxip.Errors) (void)e.ToString();
  for (const auto& e : radio.Errors) (void)e.ToString();
  if (!oemxip.Errors.empty() || !radio.Errors.empty()) return 0;

  catalog::Catalog c{std::move(oemxip.Rows), std::move(radio.Rows)};
  for (const auto& r : c.OEMXIP) (void)r.AllKnown();
  for (const auto& r : c.Radio) (void)r.AllKnown();
  const auto violations = catalog::CheckCatalog(c);
  for (const auto& v : violations) (void)v.ToString();
  if (!violations.empty()) return 0;

  (void)catalog::KnownRows(c.OEMXIP);
  (void)catalog::UnknownRows(c.Radio);
  if (catalog::EmitCatalogSource(c).empty()) __builtin_trap();
  return 0;
}
