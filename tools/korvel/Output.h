// Output shared by the korvel subcommands: text for people on stdout, errors
// on stderr, and with --json one JSON document on stdout.
#pragma once

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Commands.h"

namespace korvel::cli {

inline void PrintJson(const nlohmann::json& document) { std::cout << document.dump(2) << "\n"; }

// Ends the command: the message goes to stderr and, with --json, also as
// {"error": ..., "exit_code": ...} to stdout; the program exits with code.
[[noreturn]] inline void Fail(const GlobalOptions& global, ExitCode code, const std::string& message) {
  std::cerr << "korvel: " << message << "\n";
  if (global.Json) PrintJson({{"error", message}, {"exit_code", static_cast<int>(code)}});
  throw CLI::RuntimeError(code);
}

}  // namespace korvel::cli
