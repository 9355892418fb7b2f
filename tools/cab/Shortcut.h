// The system's shortcut (.lnk) text: a count of characters, '#', and that
// many characters: the program's phone path, in double quotes when it holds
// a blank, then a blank and the arguments, if any:
//
//   22#"\Windows\KorvelCtl.exe"      17#\Windows\a.exe -q
//
// Written with the path always quoted and nothing after the counted
// characters. Read strictly: the count in decimal without a sign or leading
// zero, exactly that many characters after '#' (only a line end may follow
// them), the path absolute, a closing quote where one opens, printable
// characters only, the whole at most kMaxShortcutBytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::shortcut {

inline constexpr size_t kMaxShortcutBytes = 1024;

struct Shortcut {
  std::string Path;  // the phone path of the program or file it starts
  std::string Args;  // its arguments, "" if none
};

// The text of a shortcut to path with args; path must be a phone path
// without '"' or control characters.
std::string ShortcutText(const Shortcut& shortcut);

// The shortcut that text holds, or nothing with error saying why (one line).
std::optional<Shortcut> ReadShortcut(std::string_view text, std::string& error);

}  // namespace korvel::shortcut
