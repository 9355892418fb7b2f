// kvl-catgen CATALOG_DIR OUTPUT_CPP
//
// Reads CATALOG_DIR/oemxip.txt and CATALOG_DIR/radio.txt, checks them, and
// writes the C++ source with the library's two catalog tables. Every parse
// error and broken rule is printed, one per line; then the exit status is 1
// and nothing is written. The output is left untouched when its content would
// not change.
#include <iostream>

#include "CatalogFile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kvl-catgen CATALOG_DIR OUTPUT_CPP\n";
    return 2;
  }
  return korvel::catalog::GenerateCatalogSource(argv[1], argv[2], std::cerr);
}
