// korvel: Korvel on Linux. Runs the DLL on an emulated phone, identifies a
// phone's builds from dumps of its memory, captures new catalog rows, and
// checks catalogs. See Commands.h for the subcommands and exit codes.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "CommandLine.h"
#include "Commands.h"
#include "DefaultFiles.h"
#include "FileOptions.h"
#include "OutputFile.h"
#include "Output.h"

namespace {

// --json on the program and on every subcommand, all setting the one flag,
// so that it may stand anywhere on the command line; and the number grammar
// in every subcommand's help.
void AddSharedOptions(CLI::App& command, korvel::cli::GlobalOptions& global) {
  if (command.get_option_no_throw("--json") == nullptr)
    command.add_flag("--json", global.Json, "Print one JSON document on stdout instead of text, errors too");
  const std::string footer = command.get_footer();
  if (footer.find(korvel::cli::kNumbersFooter) == std::string::npos)
    command.footer(footer.empty() ? korvel::cli::kNumbersFooter : footer + "\n" + korvel::cli::kNumbersFooter);
  for (CLI::App* sub : command.get_subcommands([](CLI::App*) { return true; })) AddSharedOptions(*sub, global);
}

// Whether the command line asks for JSON, for errors found before or while
// CLI11 reads it, read as CLI11 reads the flag: the last "--json" or
// "--json=VALUE" before a "--" decides (the subcommands' flags are read after
// their parents', in the order they stand); VALUE as CLI11 converts a flag's
// value (true, 1, yes, on...; false, 0, no, off...), empty meaning true, and
// one it cannot convert meaning no JSON (the error is then about --json).
bool JsonAsked(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (word == "--json") {
      json = true;
    } else if (word.starts_with("--json=")) {
      const std::string value{word.substr(7)};
      bool on = false;
      json = value.empty() || (CLI::detail::lexical_cast(value, on) && on);
    }
  }
  return json;
}

// The word that stands where a subcommand must be and names none, for a
// clearer message than CLI11's "A subcommand is required". Only commands
// whose options are flags come before a subcommand, so any other word there
// is meant as one.
std::string UnknownSubcommand(CLI::App& app, int argc, char** argv) {
  CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.empty() || word[0] == '-') continue;
    const std::vector<CLI::App*> subs = current->get_subcommands([](CLI::App*) { return true; });
    if (subs.empty()) break;
    CLI::App* next = nullptr;
    std::string names;
    for (CLI::App* sub : subs) {
      if (sub->check_name(word)) next = sub;
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (next == nullptr) {
      const std::string of = current == &app ? "" : " of " + current->get_name();
      return "unknown subcommand '" + word + "'" + of + " (" + names + ")";
    }
    current = next;
  }
  return {};
}

int Main(int argc, char** argv) {
  using namespace korvel::cli;
  GlobalOptions global;
  CLI::App app{"korvel: run Korvel.dll on an emulated phone, identify a phone's ROM builds from dumps of its "
               "memory, capture catalog rows, check catalogs"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", "korvel " KORVEL_VERSION, "Print the program's version and exit");
  app.footer(
      "Exit status: 0 success, 1 the command found a problem, 2 bad command line (an output naming an input "
      "too), 3 unreadable or malformed input (dump, DLL, catalog file), 4 an output (a file, standard output) "
      "cannot be written.\n" +
      std::string(kNumbersFooter));

#ifdef KORVEL_HAVE_RUN
  AddRunCommand(app, global);
#endif
#ifdef KORVEL_HAVE_IDENTIFY
  AddIdentifyCommand(app, global);
#endif
  AddCaptureCommand(app, global);
  AddCatalogCommand(app, global);
  AddInstallCommands(app, global);
#ifdef KORVEL_HAVE_RUN
  AddBootCommand(*app.get_subcommand("phone"), global);
#endif
  AddSharedOptions(app, global);
  korvel::files::SetUpCommandLine(
      app, [&global](const std::string& clash) { Fail(global, kExitUsage, clash); },
      [&global, &app] { CheckDefaultFiles(global, app); });
  if (korvel::files::ListAsked(argc, argv)) {
    std::cout << korvel::files::ListFileOptions(app, "korvel");
    return kExitOk;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    if (JsonAsked(argc, argv)) PrintJson({{"program", "korvel"}, {"version", KORVEL_VERSION}, {"exit_code", kExitOk}});
    else std::cout << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // the command has said why
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help: text
    std::string message = UnknownSubcommand(app, argc, argv);
    if (message.empty()) message = e.what();
    std::cerr << "korvel: " << message << "\nRun with --help for more information.\n";
    if (JsonAsked(argc, argv))
      PrintJson({{"error", message}, {"exit_code", static_cast<int>(kExitUsage)}});
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "korvel: " << e.what() << "\n";
    if (JsonAsked(argc, argv))
      PrintJson({{"error", e.what()}, {"exit_code", static_cast<int>(kExitFailure)}});
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return korvel::files::FinishStdout("korvel", Main(argc, argv)); }
