// The shortcut (.lnk) reader on arbitrary text: a refusal is fine, a crash is
// not. A shortcut that is read names a phone path, and written out again it
// reads back the same.
#include <cstdlib>
#include <string_view>

#include "ReadBack.h"
#include "Shortcut.h"

namespace sc = korvel::shortcut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto read = sc::ReadShortcut(korvel::fuzz::Text(data, size), error);
  if (!korvel::fuzz::Accepted(read, error)) return 0;
  if (read->Path.empty() || read->Path.front() != '\\') std::abort();
  const auto again = sc::ReadShortcut(sc::ShortcutText(*read), error);
  if (!again || again->Path != read->Path || again->Args != read->Args) std::abort();
  return 0;
}
