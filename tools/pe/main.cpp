// kvl-elf2pe: turns the library's linked ARM ELF image into a Windows CE PE32
// DLL, refusing any image that the checks of Elf2Pe.h reject.
//
//   kvl-elf2pe convert --input IMAGE.elf --rebased IMAGE-ALT.elf --output NAME.dll
//       --dll-name NAME.dll --entry SYMBOL --export SYMBOL... --allow-import LIB:ORD,ORD...
//       [--summary FILE]
//     --rebased is the same library linked at another image base; the two
//     images must differ exactly at the relocated words.
//
//   kvl-elf2pe convert --kind exe --input IMAGE.elf --rebased IMAGE-ALT.elf --output NAME.exe
//       --entry SYMBOL --import-by-name DLL... --allow-import LIB:ORD,ORD...
//       [--allow-import-name LIB:NAME,NAME...] [--summary FILE]
//     an executable; it imports the exports of each DLL named by
//     --import-by-name (a built DLL, read for its export names) by name, and
//     may import the functions --allow-import-name names by name from a
//     library it may otherwise import from by ordinal.
//
//   kvl-elf2pe check-objects OBJECT...
//     checks the build attributes (enum and wchar_t sizes) of each object.
//
// Every problem is printed as one line on standard error. Exit status as
// every host program's (ExitStatus.h): 0 none, 1 an image or object fails a
// check, 2 bad command line, 3 an input cannot be read or is no ELF/PE file
// it can read, 4 an output cannot be written. No output file is written
// unless the exit status is 0, and none is removed.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Elf2Pe.h"
#include "ExitStatus.h"
#include "FileOptions.h"
#include "OutputFile.h"
#include "Text.h"

namespace {

using namespace korvel;
using files::Names;
using files::NamesFile;

constexpr const char* kExitStatusText =
    "Exit status: 0 success, 1 an image or object fails a check, 2 bad command line (an output naming an input "
    "or the other output too), 3 an input cannot be read or is not an ELF or PE file it reads, 4 an output "
    "cannot be written.";

int Usage(const std::string& problem) {
  std::cerr << "kvl-elf2pe: " << problem << "\nRun with --help for more information.\n";
  return files::kExitUsage;
}

CLI::Validator NonEmpty() {
  return CLI::Validator([](std::string& text) -> std::string { return text.empty() ? "must not be empty" : ""; }, "");
}

// "LIB:ORD,ORD..." into options.AllowedImports; false if malformed.
bool ParseAllowed(const std::string& text, pe::ConvertOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::set<uint32_t>& ordinals = options.AllowedImports[text.substr(0, colon)];
  std::stringstream list(text.substr(colon + 1));
  std::string item;
  while (std::getline(list, item, ',')) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || value == 0 || value > 0xFFFF) return false;
    ordinals.insert(static_cast<uint32_t>(value));
  }
  return true;
}

// "LIB:NAME,NAME..." into options.AllowedImportNames; false if malformed.
bool ParseAllowedNames(const std::string& text, pe::ConvertOptions& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::vector<std::string>& names = options.AllowedImportNames[text.substr(0, colon)];
  std::stringstream list(text.substr(colon + 1));
  std::string item;
  while (std::getline(list, item, ',')) {
    const bool valid = !item.empty() && std::all_of(item.begin(), item.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '_';
    });
    if (!valid) return false;
    names.push_back(item);
  }
  return true;
}

// A problem with an input: the status that ends the program.
struct Unreadable {
  std::string Message;
};

// Writes an output file as every host tool does (OutputFile.h); prints why not.
int WriteOutput(const std::string& path, std::string_view bytes) {
  const files::WriteResult r = files::WriteOutputFile(path, bytes);
  if (!r.Ok()) std::cerr << "kvl-elf2pe: " << r.Error << "\n";
  return r.Ok() ? files::kExitOk : r.Exit;
}

std::string Summary(const pe::Conversion& result, const elf::File& elf, const std::string& output) {
  std::ostringstream out;
  out << std::filesystem::path(output).filename().string() << ": " << result.File.size() << " bytes, image base 0x" << std::hex
      << result.ImageBase << std::dec << ", " << result.RelocationCount << " base relocations, "
      << result.FunctionCount << " exception entries\n";
  out << "section   rva       virtual size  file size\n";
  for (const pe::SectionSummary& s : result.Sections) {
    char line[96];
    std::snprintf(line, sizeof line, "%-8s  0x%06X  %12u  %9u\n", s.Name.c_str(), s.Rva, s.VirtualSize,
                  s.RawSize);
    out << line;
  }
  // The large constant tables (the catalogs), by symbol size.
  std::vector<const elf::Symbol*> objects;
  for (const elf::Symbol& sym : elf.Symbols()) {
    if (sym.Type() == STT_OBJECT && sym.InSection() && sym.Raw.st_size >= 1024) objects.push_back(&sym);
  }
  std::sort(objects.begin(), objects.end(),
            [](const elf::Symbol* a, const elf::Symbol* b) { return a->Raw.st_size > b->Raw.st_size; });
  out << "data objects of 1 KiB or more:\n";
  for (const elf::Symbol* sym : objects) {
    out << "  " << sym->Name << " " << sym->Raw.st_size << " bytes in "
        << elf.SectionByIndex(sym->Raw.st_shndx)->Name << "\n";
  }
  return out.str();
}

struct ConvertInput {
  std::string Input, Rebased, Output, Summary, Kind = "dll";
  std::vector<std::string> ByNameDlls, AllowImports, AllowImportNames;
  pe::ConvertOptions Options;
};

int Convert(ConvertInput& in) {
  pe::ConvertOptions& options = in.Options;
  options.Executable = in.Kind == "exe";
  for (const std::string& allowed : in.AllowImports)
    if (!ParseAllowed(allowed, options))
      return Usage("--allow-import " + files::Quoted(allowed) + ": expected LIB:ORD[,ORD]... (ordinals 1 to 65535)");
  for (const std::string& allowed : in.AllowImportNames)
    if (!ParseAllowedNames(allowed, options))
      return Usage("--allow-import-name " + files::Quoted(allowed) + ": expected LIB:NAME[,NAME]... (letters, digits, _)");
  for (const auto& [library, names] : options.AllowedImportNames)
    if (!options.AllowedImports.contains(library))
      return Usage("--allow-import-name " + files::Quoted(library) + ": not a library of --allow-import");
  if (options.Executable != options.DllName.empty())
    return Usage(options.Executable ? "an executable has no --dll-name" : "--dll-name is required for a DLL");
  if (options.Executable && !options.Exports.empty()) return Usage("an executable has no --export");
  for (const std::string& dll : in.ByNameDlls) {
    auto [name, exports] = pe::ImportsFromDll(dll);
    if (!options.ByNameImports.emplace(name, std::move(exports)).second)
      return Usage("two --import-by-name DLLs named " + files::Quoted(name));
  }

  const elf::File first = elf::File::Read(in.Input);
  const elf::File second = elf::File::Read(in.Rebased);
  const pe::Conversion a = pe::Convert(first, options);
  const pe::Conversion b = pe::Convert(second, options);
  std::vector<std::string> errors;
  for (const std::string& e : a.Errors) errors.push_back(files::Escaped(in.Input) + ": " + e);
  for (const std::string& e : b.Errors) errors.push_back(files::Escaped(in.Rebased) + ": " + e);
  if (errors.empty()) {
    const pe::Image imageA = pe::ParseImage(a.File);
    const pe::Image imageB = pe::ParseImage(b.File);
    for (const std::string& e : pe::CompareRebased(imageA, imageB, first))
      errors.push_back(files::Escaped(in.Input) + " and " + files::Escaped(in.Rebased) + ": " + e);
  }
  if (!errors.empty()) {
    // The output is left as it is: a build sees the failed status and runs
    // the step again.
    for (const std::string& e : errors) std::cerr << "kvl-elf2pe: " << e << "\n";
    return files::kExitProblem;
  }
  const std::string_view image(reinterpret_cast<const char*>(a.File.data()), a.File.size());
  if (in.Summary.empty()) return WriteOutput(in.Output, image);
  const std::string summary = Summary(a, first, in.Output);
  const files::WriteResult r = files::WriteOutputGroup({{in.Output, image}, {in.Summary, summary}});
  if (!r.Ok()) std::cerr << "kvl-elf2pe: " << r.Error << "\n";
  return r.Ok() ? files::kExitOk : r.Exit;
}

int CheckObjects(const std::vector<std::string>& paths) {
  int status = files::kExitOk;
  for (const std::string& path : paths) {
    try {
      const elf::File file = elf::File::Read(path);
      for (const std::string& e : pe::CheckAbiAttributes(file, files::Escaped(path))) {
        std::cerr << "kvl-elf2pe: " << e << "\n";
        if (status == files::kExitOk) status = files::kExitProblem;
      }
    } catch (const elf::FormatError& e) {
      std::cerr << "kvl-elf2pe: " << e.what() << "\n";
      status = files::kExitBadInput;
    }
  }
  return status;
}

int Main(int argc, char** argv) {
  CLI::App app{"kvl-elf2pe: turn the library's linked ARM ELF image into a Windows CE PE32 DLL or executable, "
               "and check the build attributes of ARM objects"};
  app.set_version_flag("--version", "kvl-elf2pe " KORVEL_VERSION, "Print the program's version and exit");
  app.require_subcommand(1, 1);
  app.footer(kExitStatusText);

  ConvertInput in;
  CLI::App* convert = app.add_subcommand("convert", "Convert a linked image (and the same image linked at "
                                                    "another base) into a PE32 DLL or executable");
  NamesFile(convert->add_option("--input", in.Input, "The linked ARM ELF image")->required(), Names::InputFile,
            "ELF image");
  NamesFile(convert->add_option("--rebased", in.Rebased,
                                "The same image linked at another base; the two differ exactly at the "
                                "relocated words")
                ->required(),
            Names::InputFile, "ELF image");
  NamesFile(convert->add_option("--output", in.Output, "The DLL or executable to write")->required(),
            Names::OutputFile, "output");
  NamesFile(convert->add_option("--summary", in.Summary,
                                "Also write a summary (sections, data objects of 1 KiB or more) to this file"),
            Names::OutputFile, "summary");
  convert->add_option("--kind", in.Kind, "dll (the default) or exe")->check(CLI::IsMember({"dll", "exe"}));
  convert->add_option("--dll-name", in.Options.DllName, "The DLL's name in its export directory (a DLL only)")
      ->check(NonEmpty());
  convert->add_option("--entry", in.Options.EntrySymbol, "The entry point's symbol")->required()->check(NonEmpty());
  convert->add_option("--export", in.Options.Exports, "A symbol to export (one per occurrence, in order)")
      ->check(NonEmpty());
  NamesFile(convert->add_option("--import-by-name", in.ByNameDlls,
                                "A built DLL whose exports an executable imports by name"),
            Names::InputFile, "DLL");
  convert->add_option("--allow-import", in.AllowImports,
                      "LIB:ORD[,ORD]...: ordinals of LIB that the image may import")
      ->type_name("LIB:ORD,...");
  convert->add_option("--allow-import-name", in.AllowImportNames,
                      "LIB:NAME[,NAME]...: functions of LIB (one of --allow-import) that the image may import by name")
      ->type_name("LIB:NAME,...");

  std::vector<std::string> objects;
  CLI::App* check = app.add_subcommand("check-objects", "Check the build attributes (enum and wchar_t sizes) of "
                                                        "ARM objects");
  NamesFile(check->add_option("objects", objects, "The objects to check")->required(), Names::InputFile,
            "object");

  // An input that cannot be read or parsed ends the command with exit status 3.
  auto guarded = [](const std::function<int()>& command) {
    try {
      return command();
    } catch (const elf::FormatError& e) {
      std::cerr << "kvl-elf2pe: " << e.what() << "\n";
    } catch (const pe::FormatError& e) {
      std::cerr << "kvl-elf2pe: " << e.what() << "\n";
    } catch (const std::exception& e) {
      std::cerr << "kvl-elf2pe: " << e.what() << "\n";
      return static_cast<int>(files::kExitProblem);
    }
    return static_cast<int>(files::kExitBadInput);
  };
  int status = files::kExitOk;
  convert->callback([&] { status = guarded([&] { return Convert(in); }); });
  check->callback([&] { status = guarded([&] { return CheckObjects(objects); }); });
  files::SetUpCommandLine(app, [](const std::string& clash) {
    std::cerr << "kvl-elf2pe: " << clash << "\n";
    throw CLI::RuntimeError(files::kExitUsage);
  });
  if (const std::optional<int> ended = files::ParseCommandLine(app, argc, argv, "kvl-elf2pe")) return *ended;
  return status;
}

}  // namespace

int main(int argc, char** argv) { return files::FinishStdout("kvl-elf2pe", Main(argc, argv)); }
