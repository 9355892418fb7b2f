#include "DefaultFiles.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

// Set by the build: where the build puts the files, and where an install puts
// them relative to the installed program's folder (cmake/KorvelSdk.cmake).
#if !defined(KORVEL_BUILD_DLL_DIR) || !defined(KORVEL_BUILD_CATALOG_DIR) || !defined(KORVEL_INSTALLED_PHONE_DIR) || \
    !defined(KORVEL_INSTALLED_LAB_DIR) || !defined(KORVEL_INSTALLED_CATALOG_DIR)
#error "the build defines where the default files are"
#endif

struct Folders {
  fs::path Phone, Lab, Catalog;
};

// The installed layout when this program runs from an install: its catalog
// folder (installed with every install) stands where the layout puts it,
// relative to the program's folder. Otherwise the build's folders.
Folders Locate() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path bin = program.parent_path();
    const fs::path catalog = (bin / KORVEL_INSTALLED_CATALOG_DIR).lexically_normal();
    if (fs::is_directory(catalog, error))
      return {(bin / KORVEL_INSTALLED_PHONE_DIR).lexically_normal(), (bin / KORVEL_INSTALLED_LAB_DIR).lexically_normal(),
              catalog};
  }
  return {KORVEL_BUILD_DLL_DIR, KORVEL_BUILD_DLL_DIR, KORVEL_BUILD_CATALOG_DIR};
}

const Folders& TheFolders() {
  static const Folders folders = Locate();
  return folders;
}

}  // namespace

std::string DefaultPhoneDll() { return (TheFolders().Phone / "Korvel.dll").string(); }
std::string DefaultLabDll() { return (TheFolders().Lab / "Korvel-lab.dll").string(); }
std::string DefaultCatalogDir() { return TheFolders().Catalog.string(); }

}  // namespace korvel::cli
