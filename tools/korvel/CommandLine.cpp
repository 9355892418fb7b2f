/*
 * Answers command-line input with either a usable value or a reason for refusal: the two
 * validators hand CLI11 a message, or an empty string for success, while CheckInputFile ends the
 * command itself.
 */
#include "CommandLine.h"

#include "Input.h"
#include "Text.h"
#include "Output.h"

namespace korvel::cli {

std::string NumberRefusal(std::string_view what, std::string_view text, NumberError error, NumberType type) {
  std::string out;
  if (!what.empty()) out = std::string(what) + " ";
  return out + files::Quoted(text) + " " + NumberErrorText(error, type);
}

CLI::Validator NumberOption(NumberType type, const std::string& typeName) {
  return CLI::Validator(
      [type](std::string& text) -> std::string {
        const ParsedNumber n = ParseNumber(text, type);
        if (!n.Ok()) return NumberRefusal("", text, n.Error, type);
        // Rewritten only after a successful parse, so a refusal quotes the text as typed; 0x10
        // goes on to CLI11 as 16.
        text = std::to_string(n.Value);
        return {};
      },
      typeName);
}

CLI::Validator NonEmpty() {
  return CLI::Validator([](std::string& text) -> std::string { return text.empty() ? "must not be empty" : ""; },
                        "");
}

void CheckInputFile(const GlobalOptions& global, const std::string& path, std::uintmax_t maxBytes,
                    std::string_view what) {
  std::string why;
  // The opened file is dropped at once, so whoever loads it later opens the path again.
  if (!files::OpenInputFile(path, maxBytes, why))
    Fail(global, kExitBadInput, std::string(what) + " " + files::Named(path, why));
}

}  // namespace korvel::cli
