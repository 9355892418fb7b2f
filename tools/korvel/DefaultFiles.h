// The files the korvel program uses when the command line names none: the
// DLLs and the catalog.
//
// An installed program, PREFIX/bin/korvel, takes them from the install
// beside it (PREFIX/share/korvel/...), found from the program's own path, so
// the install works wherever PREFIX is moved. A program in a build folder
// takes them from that build: its DLL folder and the catalog it compiles in.
// A program that is neither (copied elsewhere) has no default files: a
// command that needs one says so and ends with exit status 3.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"

namespace korvel::cli {

// Marks an option whose default is one of these files (where `applies` says
// so, if given).
CLI::Option* UsesDefaultFile(CLI::Option* option, std::function<bool()> applies = {});

// Ends the command (exit status 3) if it leaves an option of UsesDefaultFile
// at its default and this program has no default files. For the moment after
// the command line is read, before the command runs.
void CheckDefaultFiles(const GlobalOptions& global, const CLI::App& app);

// Korvel.dll, built with the catalog that DefaultCatalogDir() names.
std::string DefaultPhoneDll();
// Korvel-lab.dll, built with the lab phone's catalog.
std::string DefaultLabDll();
// The catalog folder built into DefaultPhoneDll().
std::string DefaultCatalogDir();

}  // namespace korvel::cli
