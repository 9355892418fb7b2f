#include "CommandLine.h"

#include <filesystem>
#include <system_error>

#include "Output.h"

namespace korvel::cli {

std::string NumberRefusal(std::string_view what, std::string_view text, NumberError error, NumberType type) {
  std::string out;
  if (!what.empty()) out = std::string(what) + " ";
  return out + "'" + std::string(text) + "' " + NumberErrorText(error, type);
}

CLI::Validator NumberOption(NumberType type, const std::string& typeName) {
  return CLI::Validator(
      [type](std::string& text) -> std::string {
        const ParsedNumber n = ParseNumber(text, type);
        if (!n.Ok()) return NumberRefusal("", text, n.Error, type);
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
  namespace fs = std::filesystem;
  const std::string name = std::string(what) + " " + path;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) Fail(global, kExitBadInput, name + ": no such file");
  if (fs::is_directory(status)) Fail(global, kExitBadInput, name + ": is a folder, not a file");
  if (!fs::is_regular_file(status)) Fail(global, kExitBadInput, name + ": not a regular file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) Fail(global, kExitBadInput, name + ": " + ec.message());
  if (size > maxBytes)
    Fail(global, kExitBadInput,
         name + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) + " allowed");
}

}  // namespace korvel::cli
