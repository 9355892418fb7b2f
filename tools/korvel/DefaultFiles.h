// The files the korvel program uses when the command line names none: the
// DLLs and the catalog.
//
// An installed program, PREFIX/bin/korvel, takes them from the install
// beside it (PREFIX/share/korvel/...), found from the program's own path, so
// the install works wherever PREFIX is moved. A program in a build folder
// takes them from that build: its DLL folder and the catalog it compiles in.
#pragma once

#include <string>

namespace korvel::cli {

// Korvel.dll, built with the catalog that DefaultCatalogDir() names.
std::string DefaultPhoneDll();
// Korvel-lab.dll, built with the lab phone's catalog.
std::string DefaultLabDll();
// The catalog folder built into DefaultPhoneDll().
std::string DefaultCatalogDir();

}  // namespace korvel::cli
