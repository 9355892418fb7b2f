// kvl-cabinf: writes the control file (.000) of a Windows CE installation
// cabinet for ARM phones running Windows CE 5.2 (ControlFile.h).
//
//   kvl-cabinf --output FILE --app-name NAME --provider NAME
//              --file NUMBER:FLAGS:FOLDER:NAME... [--link FOLDER:NAME:NUMBER]...
//
// --file installs cabinet member NUMBER (1 to 998) into FOLDER ("%CE2%",
// "%CE1%\\Korvel") as NAME, with the installer's file FLAGS; --link makes a
// shortcut NAME in the standard folder FOLDER ("%CE11%") to the file NUMBER.
// Numbers are decimal or 0x hexadecimal. Exit status 0 when written, 1 when
// the file cannot be written, 2 for a bad command line (nothing written).
// The output is left untouched when its content would not change.
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ControlFile.h"
#include "FileOptions.h"
#include "Number.h"
#include "OutputFile.h"

namespace {

using korvel::cab::InstallFile;
using korvel::cab::InstallLink;

struct BadCommandLine {
  std::string Message;
};

std::vector<std::string> Fields(const std::string& text, size_t count, const std::string& option) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    fields.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  fields.push_back(text.substr(start));
  if (fields.size() != count || fields.back().find(':') != std::string::npos)
    throw BadCommandLine{option + " " + text + ": not " + std::to_string(count) + " fields separated by ':'"};
  return fields;
}

uint32_t Number(const std::string& text, uint32_t max, const std::string& what) {
  const std::optional<uint32_t> value = korvel::ParseUnsigned32(text);
  if (!value || *value > max)
    throw BadCommandLine{what + " \"" + text + "\" is not a number from 0 to " + std::to_string(max) + " (" +
                         std::string(korvel::kNumberGrammar) + ")"};
  return *value;
}

InstallFile ParseFile(const std::string& text) {
  const std::vector<std::string> f = Fields(text, 4, "--file");
  return InstallFile{static_cast<uint16_t>(Number(f[0], 0xFFFF, "--file " + text + ": the file number")),
                     Number(f[1], 0xFFFFFFFF, "--file " + text + ": the flags"), f[2], f[3]};
}

InstallLink ParseLink(const std::string& text) {
  const std::vector<std::string> f = Fields(text, 3, "--link");
  const uint16_t folder = korvel::cab::StandardFolder(f[0]);
  if (folder == 0) throw BadCommandLine{"--link " + text + ": the folder is not one of %CE1% to %CE17%"};
  return InstallLink{folder, f[1], static_cast<uint16_t>(Number(f[2], 0xFFFF, "--link " + text + ": the file number"))};
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{"Writes the control file (.000) of a Windows CE installation cabinet for ARM phones "
               "running Windows CE 5.2",
               "kvl-cabinf"};
  std::string output;
  korvel::cab::Package package;
  std::vector<std::string> files;
  std::vector<std::string> links;
  app.set_version_flag("--version", "kvl-cabinf " KORVEL_VERSION, "Print the program's version and exit");
  app.footer(
      "Exit status: 0 success, 2 bad command line (the output naming an input too), 4 the output cannot be "
      "written.");
  korvel::files::NamesFile(app.add_option("--output", output, "The control file to write")->required(),
                   korvel::files::Names::OutputFile, "output");
  app.add_option("--app-name", package.AppName, "The application's name (APPNAME)")->required();
  app.add_option("--provider", package.Provider, "Its provider's name (PROVIDER)")->required();
  app.add_option("--file", files, "NUMBER:FLAGS:FOLDER:NAME, a file to install")->required();
  app.add_option("--link", links, "FOLDER:NAME:NUMBER, a shortcut to an installed file");
  korvel::files::SetUpCommandLine(app, [](const std::string& clash) {
    std::cerr << "kvl-cabinf: " << clash << "\n";
    throw CLI::RuntimeError(korvel::files::kExitUsage);
  });
  if (const std::optional<int> ended = korvel::files::ParseCommandLine(app, argc, argv, "kvl-cabinf")) return *ended;

  try {
    for (const std::string& text : files) package.Files.push_back(ParseFile(text));
    for (const std::string& text : links) package.Links.push_back(ParseLink(text));
    if (const std::string problem = korvel::cab::CheckPackage(package); !problem.empty())
      throw BadCommandLine{problem};
  } catch (const BadCommandLine& e) {
    std::cerr << "kvl-cabinf: " << e.Message << "\n";
    return 2;
  }

  const korvel::output::WriteResult written =
      korvel::output::WriteOutputFile(output, korvel::cab::ControlFile(package), {.IfChanged = true});
  if (!written.Ok()) {
    std::cerr << "kvl-cabinf: " << written.Error << "\n";
    return written.Exit;
  }
  return 0;
}

int main(int argc, char** argv) { return korvel::files::FinishStdout("kvl-cabinf", Main(argc, argv)); }
