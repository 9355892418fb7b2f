// korvel: Korvel on Linux. Runs the DLL on an emulated phone, identifies a
// phone's builds from dumps of its memory, captures new catalog rows, and
// checks catalogs. See Commands.h for the subcommands and exit codes.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Commands.h"

namespace {

// --json on the program and on every subcommand, all setting the one flag,
// so that it may stand anywhere on the command line.
void AddJsonFlag(CLI::App& command, korvel::cli::GlobalOptions& global) {
  if (command.get_option_no_throw("--json") == nullptr)
    command.add_flag("--json", global.Json, "Print one JSON document on stdout instead of text");
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) AddJsonFlag(*sub, global);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel::cli;
  GlobalOptions global;
  CLI::App app{"korvel: run Korvel.dll on an emulated phone, identify a phone's ROM builds from dumps of its "
               "memory, capture catalog rows, check catalogs"};
  app.require_subcommand(1, 1);
  app.footer(
      "Exit status: 0 success, 1 the command found a problem, 2 bad command line, 3 unreadable or malformed "
      "input (dump, DLL, catalog file).");

#ifdef KORVEL_HAVE_RUN
  AddRunCommand(app, global);
#endif
#ifdef KORVEL_HAVE_IDENTIFY
  AddIdentifyCommand(app, global);
#endif
  AddCaptureCommand(app, global);
  AddCatalogCommand(app, global);
  AddJsonFlag(app, global);

  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);  // prints help, or the message with a hint
    return status == 0 ? kExitOk : kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "korvel: " << e.what() << "\n";
    return kExitFailure;
  }
  return kExitOk;
}
