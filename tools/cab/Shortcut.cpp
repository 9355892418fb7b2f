#include "Shortcut.h"

namespace korvel::shortcut {

std::string ShortcutText(const Shortcut& shortcut) {
  std::string body = "\"" + shortcut.Path + "\"";
  if (!shortcut.Args.empty()) body += " " + shortcut.Args;
  return std::to_string(body.size()) + "#" + body;
}

std::optional<Shortcut> ReadShortcut(std::string_view text, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = "not a shortcut: " + why;
    return std::nullopt;
  };
  if (text.size() > kMaxShortcutBytes) return fail("longer than " + std::to_string(kMaxShortcutBytes) + " bytes");
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos || hash == 0) return fail("no count of characters before '#'");
  if (hash > 4) return fail("a count of more than four digits");
  size_t count = 0;
  for (size_t i = 0; i < hash; ++i) {
    if (text[i] < '0' || text[i] > '9') return fail("the count before '#' is not a decimal number");
    count = count * 10 + static_cast<size_t>(text[i] - '0');
  }
  if (text[0] == '0') return fail("the count before '#' begins with 0");
  std::string_view rest = text.substr(hash + 1);
  if (rest.size() < count) return fail("the count says " + std::to_string(count) + " characters, " +
                                       std::to_string(rest.size()) + " follow");
  const std::string_view after = rest.substr(count);
  if (after != "" && after != "\n" && after != "\r\n")
    return fail("more than the " + std::to_string(count) + " counted characters follow '#'");
  const std::string_view body = rest.substr(0, count);
  for (const char c : body)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("a control character");
  Shortcut shortcut;
  std::string_view tail;
  if (!body.empty() && body.front() == '"') {
    const size_t close = body.find('"', 1);
    if (close == std::string_view::npos) return fail("the path's quote is not closed");
    shortcut.Path = std::string(body.substr(1, close - 1));
    tail = body.substr(close + 1);
  } else {
    const size_t blank = body.find(' ');
    shortcut.Path = std::string(body.substr(0, blank));
    tail = blank == std::string_view::npos ? std::string_view() : body.substr(blank);
  }
  if (shortcut.Path.empty() || shortcut.Path.front() != '\\') return fail("the path is not a phone path (from \\)");
  if (shortcut.Path.find('"') != std::string::npos) return fail("a quote inside the path");
  if (!tail.empty()) {
    if (tail.front() != ' ') return fail("no blank between the path and the arguments");
    shortcut.Args = std::string(tail.substr(1));
  }
  return shortcut;
}

}  // namespace korvel::shortcut
