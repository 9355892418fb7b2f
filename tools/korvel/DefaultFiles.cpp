#include "DefaultFiles.h"

#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <system_error>

#include "Output.h"
#include "Text.h"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

// Set by the build: where the build puts the files, and where an install puts
// them relative to the installed program's folder (cmake/KorvelSdk.cmake).
#if !defined(KORVEL_BUILD_DLL_DIR) || !defined(KORVEL_BUILD_CATALOG_DIR) || !defined(KORVEL_INSTALLED_PHONE_DIR) || \
    !defined(KORVEL_INSTALLED_LAB_DIR) || !defined(KORVEL_INSTALLED_CATALOG_DIR) || !defined(KORVEL_BUILD_PROGRAM_DIR)
#error "the build defines where the default files are"
#endif

struct Folders {
  fs::path Phone, Lab, Catalog;
  std::string Problem;  // why there are none
};

// The installed layout when this program runs from an install: its catalog
// folder (installed with every install) stands where the layout puts it,
// relative to the program's folder. The build's folders when it runs from the
// folder the build put it in. Otherwise none.
Folders Locate() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return {{}, {}, {}, "cannot find this program's own path: " + error.message()};
  const fs::path bin = program.parent_path();
  const fs::path catalog = (bin / KORVEL_INSTALLED_CATALOG_DIR).lexically_normal();
  if (fs::is_directory(catalog, error))
    return {(bin / KORVEL_INSTALLED_PHONE_DIR).lexically_normal(), (bin / KORVEL_INSTALLED_LAB_DIR).lexically_normal(),
            catalog, {}};
  if (fs::equivalent(bin, KORVEL_BUILD_PROGRAM_DIR, error))
    return {KORVEL_BUILD_DLL_DIR, KORVEL_BUILD_DLL_DIR, KORVEL_BUILD_CATALOG_DIR, {}};
  return {{}, {}, {},
          "this korvel (" + files::Quoted(program.string()) +
              ") stands neither in an install (no " + files::Quoted(catalog.string()) +
              ") nor in the build folder it was built in, so it has no default DLL or catalog; name them "
              "(--dll, --catalog, the catalog folder) or run an installed korvel"};
}

const Folders& TheFolders() {
  static const Folders folders = Locate();
  return folders;
}

std::map<const CLI::Option*, std::function<bool()>>& Defaulted() {
  static std::map<const CLI::Option*, std::function<bool()>> options;
  return options;
}

bool LeavesDefault(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    const auto found = Defaulted().find(option);
    if (found != Defaulted().end() && option->count() == 0 && (!found->second || found->second())) return true;
  }
  for (const CLI::App* sub : const_cast<CLI::App&>(command).get_subcommands())
    if (LeavesDefault(*sub)) return true;
  return false;
}

}  // namespace

CLI::Option* UsesDefaultFile(CLI::Option* option, std::function<bool()> applies) {
  Defaulted()[option] = std::move(applies);
  return option;
}

void CheckDefaultFiles(const GlobalOptions& global, const CLI::App& app) {
  if (!TheFolders().Problem.empty() && LeavesDefault(app)) Fail(global, kExitBadInput, TheFolders().Problem);
}

std::string DefaultPhoneDll() { return (TheFolders().Phone / "Korvel.dll").string(); }
std::string DefaultLabDll() { return (TheFolders().Lab / "Korvel-lab.dll").string(); }
std::string DefaultCatalogDir() { return TheFolders().Catalog.string(); }

}  // namespace korvel::cli
