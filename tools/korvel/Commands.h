// The subcommands of the korvel program. main.cpp builds the CLI11 app and
// calls each Add*Command, which registers its subcommand, options and
// callback. A callback reports failure by throwing CLI::RuntimeError with the
// exit code (see ExitCode); its output goes to stdout, errors to stderr.
#pragma once

#include <CLI/CLI.hpp>

namespace korvel::cli {

// Exit codes of every subcommand (documented in docs/korvel.md), those of every
// host program (ExitStatus.h).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,    // the command ran and found a problem (a check failed, a call faulted)
  kExitUsage = 2,      // bad command line
  kExitBadInput = 3,   // unreadable or malformed input (dump, DLL, catalog file)
  kExitOutput = 4,     // an output (a file, a folder of dumps, standard output) cannot be written
};

struct GlobalOptions {
  bool Json = false;  // --json: one JSON document on stdout instead of text for people
};

void AddRunCommand(CLI::App& app, const GlobalOptions& global);       // RunCommand.cpp
void AddIdentifyCommand(CLI::App& app, const GlobalOptions& global);  // IdentifyCommand.cpp
void AddCaptureCommand(CLI::App& app, const GlobalOptions& global);   // CaptureCommand.cpp
void AddCatalogCommand(CLI::App& app, const GlobalOptions& global);   // CatalogCommand.cpp
void AddInstallCommands(CLI::App& app, const GlobalOptions& global);  // InstallCommand.cpp: phone install, uninstall
void AddBootCommand(CLI::App& phone, const GlobalOptions& global);    // RunCommand.cpp: phone boot

}  // namespace korvel::cli
