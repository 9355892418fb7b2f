// The reader of the install records that the phone's installer keeps in the
// store, on arbitrary text: a refusal is fine, a crash is not. A record that
// is read holds only phone paths, and written out again it reads back the same.
#include <cstdlib>
#include <string_view>

#include "Installer.h"
#include "ReadBack.h"
#include "Store.h"

namespace cli = korvel::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto record = cli::ReadRecord(korvel::fuzz::Text(data, size), error);
  if (!korvel::fuzz::Accepted(record, error)) return 0;
  for (const auto& file : record->Files)
    if (!korvel::files::PhonePathParts(file.Path, error)) std::abort();
  const auto again = cli::ReadRecord(cli::RecordText(*record), error);
  if (!again || cli::RecordText(*again) != cli::RecordText(*record)) std::abort();
  return 0;
}
