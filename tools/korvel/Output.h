// Output shared by the korvel subcommands: text for people on stdout, errors
// on stderr, and with --json one JSON document on stdout.
#pragma once

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Text.h"

namespace korvel::cli {

// document with every string and key valid UTF-8 by the one rule (Text.h):
// each byte that is not part of valid UTF-8 as \xHH.
inline nlohmann::json ValidUtf8(const nlohmann::json& document) {
  if (document.is_string()) return files::Utf8(document.get_ref<const std::string&>());
  if (document.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& item : document) out.push_back(ValidUtf8(item));
    return out;
  }
  if (document.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : document.items()) out[files::Utf8(key)] = ValidUtf8(value);
    return out;
  }
  return document;
}

inline void PrintJson(const nlohmann::json& document) { std::cout << ValidUtf8(document).dump(2) << "\n"; }

// Ends the command: the message goes to stderr and, with --json, also as
// {"error": ..., "exit_code": ...} to stdout; the program exits with code.
[[noreturn]] inline void Fail(const GlobalOptions& global, ExitCode code, const std::string& message) {
  std::cerr << "korvel: " << message << "\n";
  if (global.Json) PrintJson({{"error", message}, {"exit_code", static_cast<int>(code)}});
  throw CLI::RuntimeError(code);
}

}  // namespace korvel::cli
