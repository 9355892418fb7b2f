// The control-file reader of the phone's installer on arbitrary bytes: a
// refusal is fine, a crash or a read past the end is not. A file that is
// read holds a package its writer takes, and writing it out and reading it
// back gives the same package.
#include <cstdlib>
#include <string_view>

#include "ControlFile.h"
#include "ReadBack.h"

namespace cab = korvel::cab;

namespace {

bool Same(const cab::Package& a, const cab::Package& b) {
  if (a.AppName != b.AppName || a.Provider != b.Provider || a.Processor != b.Processor ||
      a.VersionMinMajor != b.VersionMinMajor || a.VersionMinMinor != b.VersionMinMinor ||
      a.VersionMaxMajor != b.VersionMaxMajor || a.VersionMaxMinor != b.VersionMaxMinor ||
      a.BuildMin != b.BuildMin || a.BuildMax != b.BuildMax || a.Files.size() != b.Files.size() ||
      a.Links.size() != b.Links.size())
    return false;
  for (size_t i = 0; i < a.Files.size(); ++i)
    if (a.Files[i].Number != b.Files[i].Number || a.Files[i].Flags != b.Files[i].Flags ||
        a.Files[i].Folder != b.Files[i].Folder || a.Files[i].Name != b.Files[i].Name)
      return false;
  for (size_t i = 0; i < a.Links.size(); ++i)
    if (a.Links[i].BaseFolder != b.Links[i].BaseFolder || a.Links[i].Name != b.Links[i].Name ||
        a.Links[i].FileNumber != b.Links[i].FileNumber)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto package = cab::ReadControlFile(korvel::fuzz::Text(data, size), error);
  if (!korvel::fuzz::Accepted(package, error)) return 0;
  if (!cab::CheckPackage(*package).empty()) std::abort();
  const auto again = cab::ReadControlFile(cab::ControlFile(*package), error);
  if (!again || !Same(*package, *again)) std::abort();
  return 0;
}
