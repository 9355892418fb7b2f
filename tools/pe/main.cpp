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
//       --entry SYMBOL --import-by-name DLL... --allow-import LIB:ORD,ORD... [--summary FILE]
//     an executable; it imports the exports of each DLL named by
//     --import-by-name (a built DLL, read for its export names) by name.
//
//   kvl-elf2pe check-objects OBJECT...
//     checks the build attributes (enum and wchar_t sizes) of each object.
//
// Every problem is printed as one line on standard error; the exit status is
// 0 only when there was none, and no output file is written otherwise.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Elf2Pe.h"
#include "OutputFile.h"

namespace {

using namespace korvel;

int Usage(const std::string& problem) {
  std::cerr << "kvl-elf2pe: " << problem << "\n"
            << "usage: kvl-elf2pe convert --input ELF --rebased ELF --output DLL --dll-name NAME\n"
            << "                  --entry SYMBOL [--export SYMBOL]... [--allow-import LIB:ORD[,ORD]...]...\n"
            << "                  [--summary FILE]\n"
            << "       kvl-elf2pe convert --kind exe --input ELF --rebased ELF --output EXE --entry SYMBOL\n"
            << "                  [--import-by-name DLL]... [--allow-import LIB:ORD[,ORD]...]... [--summary FILE]\n"
            << "       kvl-elf2pe check-objects OBJECT...\n";
  return 2;
}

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

// Writes an output file as every host tool does (OutputFile.h); prints why not.
bool WriteOutput(const std::string& path, std::string_view bytes) {
  const korvel::output::WriteResult r = korvel::output::WriteOutputFile(path, bytes);
  if (!r.Ok()) std::cerr << "kvl-elf2pe: " << r.Error << "\n";
  return r.Ok();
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

int Convert(const std::vector<std::string>& args) {
  pe::ConvertOptions options;
  std::string input, rebased, output, summary;
  std::vector<std::string> byNameDlls;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return Usage("missing value after " + a);
    const std::string& v = args[++i];
    if (a == "--input") input = v;
    else if (a == "--rebased") rebased = v;
    else if (a == "--output") output = v;
    else if (a == "--summary") summary = v;
    else if (a == "--dll-name") options.DllName = v;
    else if (a == "--entry") options.EntrySymbol = v;
    else if (a == "--export") options.Exports.push_back(v);
    else if (a == "--import-by-name") byNameDlls.push_back(v);
    else if (a == "--kind") {
      if (v != "exe" && v != "dll") return Usage("bad --kind " + v + " (exe or dll)");
      options.Executable = v == "exe";
    } else if (a == "--allow-import") {
      if (!ParseAllowed(v, options)) return Usage("bad --allow-import " + v);
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (input.empty() || rebased.empty() || output.empty() || options.EntrySymbol.empty()) {
    return Usage("--input, --rebased, --output and --entry are required");
  }
  if (options.Executable != options.DllName.empty()) {
    return Usage(options.Executable ? "an executable has no --dll-name" : "--dll-name is required for a DLL");
  }
  for (const std::string& dll : byNameDlls) {
    auto [name, exports] = pe::ImportsFromDll(dll);
    if (!options.ByNameImports.emplace(name, std::move(exports)).second) {
      return Usage("two --import-by-name DLLs named " + name);
    }
  }

  const elf::File first = elf::File::Read(input);
  const elf::File second = elf::File::Read(rebased);
  const pe::Conversion a = pe::Convert(first, options);
  const pe::Conversion b = pe::Convert(second, options);
  std::vector<std::string> errors;
  for (const std::string& e : a.Errors) errors.push_back(input + ": " + e);
  for (const std::string& e : b.Errors) errors.push_back(rebased + ": " + e);
  if (errors.empty()) {
    const pe::Image imageA = pe::ParseImage(a.File);
    const pe::Image imageB = pe::ParseImage(b.File);
    for (const std::string& e : pe::CompareRebased(imageA, imageB, first)) {
      errors.push_back(input + " and " + rebased + ": " + e);
    }
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) std::cerr << "kvl-elf2pe: " << e << "\n";
    // A stale image of an earlier run must not pass for this one; only a
    // regular file (what this tool writes there) is removed.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(output, ec)))
      std::filesystem::remove(output, ec);
    return 1;
  }
  const std::string_view image(reinterpret_cast<const char*>(a.File.data()), a.File.size());
  if (!WriteOutput(output, image)) return 1;
  if (!summary.empty() && !WriteOutput(summary, Summary(a, first, output))) return 1;
  return 0;
}

int CheckObjects(const std::vector<std::string>& paths) {
  if (paths.empty()) return Usage("no objects given");
  int status = 0;
  for (const std::string& path : paths) {
    const elf::File file = elf::File::Read(path);
    for (const std::string& e : pe::CheckAbiAttributes(file, path)) {
      std::cerr << "kvl-elf2pe: " << e << "\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "convert") return Convert(args);
    if (command == "check-objects") return CheckObjects(args);
    return Usage("unknown command " + command);
  } catch (const elf::FormatError& e) {
    std::cerr << "kvl-elf2pe: " << e.what() << "\n";
  } catch (const pe::FormatError& e) {
    std::cerr << "kvl-elf2pe: " << e.what() << "\n";
  }
  return 1;
}
