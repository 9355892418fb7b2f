#include "ControlFile.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

namespace korvel::cab {
namespace {

// The parts of a path written with backslashes ("%CE1%\\Korvel").
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A file or folder name the phone's file system takes: printable ASCII,
// none of the characters it reserves, not "." or "..", no blank at the end.
std::string CheckName(const std::string& name, std::string_view what) {
  if (name.empty()) return std::string(what) + " is empty";
  if (name.size() > 255) return std::string(what) + " is longer than 255 characters";
  for (const char c : name) {
    if (c < 0x20 || c > 0x7E) return std::string(what) + " \"" + name + "\" holds a character that is not printable ASCII";
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      return std::string(what) + " \"" + name + "\" holds '" + c + "', which a file name may not hold";
  }
  if (name == "." || name == "..") return std::string(what) + " \"" + name + "\" is not a name";
  if (name.back() == ' ' || name.back() == '.') return std::string(what) + " \"" + name + "\" ends in a blank or a dot";
  return "";
}

std::string CheckText(const std::string& text, std::string_view what) {
  if (text.empty()) return std::string(what) + " is empty";
  if (text.size() > 255) return std::string(what) + " is longer than 255 characters";
  for (const char c : text)
    if (c < 0x20 || c > 0x7E) return std::string(what) + " holds a character that is not printable ASCII";
  return "";
}

std::string CheckFolder(const std::string& folder) {
  if (folder.size() > 255) return "folder \"" + folder.substr(0, 20) + "...\" is longer than 255 characters";
  const std::vector<std::string> parts = Split(folder);
  if (StandardFolder(parts.front()) == 0)
    return "folder \"" + folder + "\" does not begin with a standard folder %CE1% to %CE17%";
  for (size_t i = 1; i < parts.size(); ++i)
    if (std::string e = CheckName(parts[i], "a part of folder \"" + folder + "\""); !e.empty()) return e;
  return "";
}

std::string CheckLinkName(const std::string& name) {
  for (const std::string& part : Split(name))
    if (std::string e = CheckName(part, "shortcut name \"" + name + "\""); !e.empty()) return e;
  return "";
}

void U16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void U32(std::string& out, uint32_t value) {
  U16(out, value & 0xFFFF);
  U16(out, value >> 16);
}

void PutU16(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void PutU32(std::string& out, size_t at, uint32_t value) {
  PutU16(out, at, value & 0xFFFF);
  PutU16(out, at + 2, value >> 16);
}

uint32_t Size32(size_t size) { return static_cast<uint32_t>(size); }

// The STRINGS and DIRS sections: each distinct string and folder once,
// numbered from 1 in the order of first use.
struct Tables {
  std::vector<std::string> Strings;
  std::vector<std::vector<uint16_t>> Folders;  // string ids of each folder's parts
  std::vector<std::string> FolderTexts;

  uint16_t StringId(const std::string& text) {
    const auto found = std::find(Strings.begin(), Strings.end(), text);
    if (found != Strings.end()) return static_cast<uint16_t>(found - Strings.begin() + 1);
    Strings.push_back(text);
    return static_cast<uint16_t>(Strings.size());
  }

  std::vector<uint16_t> StringIds(const std::string& path) {
    std::vector<uint16_t> ids;
    for (const std::string& part : Split(path)) ids.push_back(StringId(part));
    return ids;
  }

  uint16_t FolderId(const std::string& folder) {
    const auto found = std::find(FolderTexts.begin(), FolderTexts.end(), folder);
    if (found != FolderTexts.end()) return static_cast<uint16_t>(found - FolderTexts.begin() + 1);
    FolderTexts.push_back(folder);
    Folders.push_back(StringIds(folder));
    return static_cast<uint16_t>(Folders.size());
  }
};

// A list of string ids as the DIRS and LINKS entries hold it: its length in
// bytes, then the ids and a terminating 0.
void IdList(std::string& out, const std::vector<uint16_t>& ids) {
  U16(out, Size32((ids.size() + 1) * 2));
  for (const uint16_t id : ids) U16(out, id);
  U16(out, 0);
}

void Text(std::string& out, const std::string& text) {
  out += text;
  out.push_back('\0');
}

}  // namespace

uint16_t StandardFolder(const std::string& text) {
  if (text.size() < 5 || text.size() > 6 || !text.starts_with("%CE") || !text.ends_with("%")) return 0;
  const std::string digits = text.substr(3, text.size() - 4);
  if (digits.front() == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const unsigned n = static_cast<unsigned>(std::stoul(digits));
  return n <= kStandardFolders ? static_cast<uint16_t>(n) : 0;
}

std::string CheckPackage(const Package& package) {
  if (std::string e = CheckText(package.AppName, "the application's name"); !e.empty()) return e;
  if (std::string e = CheckText(package.Provider, "the provider's name"); !e.empty()) return e;
  if (package.Files.size() > 200 || package.Links.size() > 200) return "more than 200 files or shortcuts";
  std::set<uint16_t> numbers;
  std::set<std::pair<std::string, std::string>> targets;
  for (const InstallFile& file : package.Files) {
    if (file.Number < 1 || file.Number > kLastFileNumber)
      return "file number " + std::to_string(file.Number) + " is not from 1 to " + std::to_string(kLastFileNumber);
    if (!numbers.insert(file.Number).second) return "file number " + std::to_string(file.Number) + " is given twice";
    if (std::string e = CheckFolder(file.Folder); !e.empty()) return e;
    if (std::string e = CheckName(file.Name, "file name"); !e.empty()) return e;
    if (!targets.insert({file.Folder, file.Name}).second)
      return "two files are installed as " + file.Folder + "\\" + file.Name;
  }
  std::set<std::pair<uint16_t, std::string>> links;
  for (const InstallLink& link : package.Links) {
    if (std::string e = CheckLinkName(link.Name); !e.empty()) return e;
    if (numbers.count(link.FileNumber) == 0)
      return "shortcut \"" + link.Name + "\" points to file number " + std::to_string(link.FileNumber) +
             ", which is not installed";
    if (!links.insert({link.BaseFolder, link.Name}).second) return "shortcut \"" + link.Name + "\" is given twice";
  }
  return "";
}

std::string ControlFile(const Package& package) {
  Tables tables;
  std::vector<uint16_t> fileFolders;
  for (const InstallFile& file : package.Files) fileFolders.push_back(tables.FolderId(file.Folder));
  std::vector<std::vector<uint16_t>> linkNames;
  for (const InstallLink& link : package.Links) linkNames.push_back(tables.StringIds(link.Name));

  std::string out(kHeaderSize, '\0');
  const size_t appName = out.size();
  Text(out, package.AppName);
  const size_t provider = out.size();
  Text(out, package.Provider);

  const size_t strings = out.size();
  for (size_t i = 0; i < tables.Strings.size(); ++i) {
    U16(out, Size32(i + 1));
    U16(out, Size32(tables.Strings[i].size() + 1));
    Text(out, tables.Strings[i]);
  }
  const size_t dirs = out.size();
  for (size_t i = 0; i < tables.Folders.size(); ++i) {
    U16(out, Size32(i + 1));
    IdList(out, tables.Folders[i]);
  }
  const size_t files = out.size();
  for (size_t i = 0; i < package.Files.size(); ++i) {
    const InstallFile& file = package.Files[i];
    U16(out, file.Number);
    U16(out, fileFolders[i]);
    U16(out, file.Number);
    U32(out, file.Flags);
    U16(out, Size32(file.Name.size() + 1));
    Text(out, file.Name);
  }
  // No registry hives or keys: the sections are empty where they would begin.
  const size_t regHives = out.size();
  const size_t regKeys = out.size();
  const size_t links = out.size();
  for (size_t i = 0; i < package.Links.size(); ++i) {
    U16(out, Size32(i + 1));
    U16(out, 0);
    U16(out, package.Links[i].BaseFolder);
    U16(out, package.Links[i].FileNumber);
    U16(out, 1);  // the target is a file
    IdList(out, linkNames[i]);
  }

  PutU32(out, 0, 0x4543534D);  // "MSCE"
  PutU32(out, 8, Size32(out.size()));
  PutU32(out, 16, 1);
  PutU32(out, 20, package.Processor);
  PutU32(out, 24, package.VersionMinMajor);
  PutU32(out, 28, package.VersionMinMinor);
  PutU32(out, 32, package.VersionMaxMajor);
  PutU32(out, 36, package.VersionMaxMinor);
  PutU32(out, 40, package.BuildMin);
  PutU32(out, 44, package.BuildMax);
  PutU16(out, 48, Size32(tables.Strings.size()));
  PutU16(out, 50, Size32(tables.Folders.size()));
  PutU16(out, 52, Size32(package.Files.size()));
  PutU16(out, 54, 0);
  PutU16(out, 56, 0);
  PutU16(out, 58, Size32(package.Links.size()));
  PutU32(out, 60, Size32(strings));
  PutU32(out, 64, Size32(dirs));
  PutU32(out, 68, Size32(files));
  PutU32(out, 72, Size32(regHives));
  PutU32(out, 76, Size32(regKeys));
  PutU32(out, 80, Size32(links));
  PutU16(out, 84, Size32(appName));
  PutU16(out, 86, Size32(package.AppName.size() + 1));
  PutU16(out, 88, Size32(provider));
  PutU16(out, 90, Size32(package.Provider.size() + 1));
  // No UNSUPPORTED platforms: offset and length 0.
  return out;
}

namespace {

// Reads little-endian fields of the control file, every one checked against its end.
class Reader {
 public:
  Reader(std::string_view bytes, size_t at, std::string what) : bytes_(bytes), at_(at), what_(std::move(what)) {}

  bool Fits(size_t size) const { return at_ <= bytes_.size() && size <= bytes_.size() - at_; }
  std::optional<uint32_t> U16() { return Take(2); }
  // count 16-bit words, all or nothing.
  template <size_t count>
  std::optional<std::array<uint32_t, count>> Words() {
    if (!Fits(2 * count)) return std::nullopt;
    std::array<uint32_t, count> words{};
    for (uint32_t& word : words) word = *Take(2);
    return words;
  }
  std::optional<uint32_t> U32() { return Take(4); }
  // A string of `length` bytes ending in its only zero, printable ASCII.
  std::optional<std::string> Text(uint32_t length, std::string& error) {
    if (length == 0 || !Fits(length)) {
      error = what_ + ": a text of " + std::to_string(length) + " bytes at " + std::to_string(at_) +
              " does not fit in the file";
      return std::nullopt;
    }
    const std::string_view raw = bytes_.substr(at_, length);
    at_ += length;
    if (raw.back() != '\0' || raw.substr(0, length - 1).find('\0') != std::string_view::npos) {
      error = what_ + ": a text not ended by its only zero";
      return std::nullopt;
    }
    for (const char c : raw.substr(0, length - 1))
      if (c < 0x20 || c > 0x7E) {
        error = what_ + ": a text that is not printable ASCII";
        return std::nullopt;
      }
    return std::string(raw.substr(0, length - 1));
  }
  // A list of string ids: its length in bytes, the ids and a closing 0.
  std::optional<std::vector<uint16_t>> Ids(std::string& error) {
    const auto length = U16();
    if (!length || *length < 2 || *length % 2 != 0 || !Fits(*length)) {
      error = what_ + ": a list of string ids that does not fit in the file";
      return std::nullopt;
    }
    std::vector<uint16_t> ids;
    for (uint32_t i = 0; i < *length / 2; ++i) ids.push_back(static_cast<uint16_t>(*U16()));
    if (ids.back() != 0 || std::find(ids.begin(), ids.end() - 1, 0) != ids.end() - 1) {
      error = what_ + ": a list of string ids not ended by its only 0";
      return std::nullopt;
    }
    ids.pop_back();
    if (ids.empty()) {
      error = what_ + ": an empty list of string ids";
      return std::nullopt;
    }
    return ids;
  }
  const std::string& What() const { return what_; }

 private:
  std::optional<uint32_t> Take(size_t size) {
    if (!Fits(size)) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += size;
    return value;
  }

  std::string_view bytes_;
  size_t at_;
  std::string what_;
};

uint32_t HeaderWord(std::string_view bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

}  // namespace

std::optional<Package> ReadControlFile(std::string_view bytes, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = why;
    return std::nullopt;
  };
  if (bytes.size() < kHeaderSize)
    return fail("the control file has " + std::to_string(bytes.size()) + " bytes, fewer than its header's " +
                std::to_string(kHeaderSize));
  if (bytes.substr(0, 4) != "MSCE") return fail("the control file does not begin with the signature MSCE");
  if (HeaderWord(bytes, 8, 4) != bytes.size())
    return fail("the control file's header gives its length as " + std::to_string(HeaderWord(bytes, 8, 4)) +
                ", but it has " + std::to_string(bytes.size()) + " bytes");
  Package package;
  package.Processor = HeaderWord(bytes, 20, 4);
  package.VersionMinMajor = HeaderWord(bytes, 24, 4);
  package.VersionMinMinor = HeaderWord(bytes, 28, 4);
  package.VersionMaxMajor = HeaderWord(bytes, 32, 4);
  package.VersionMaxMinor = HeaderWord(bytes, 36, 4);
  package.BuildMin = HeaderWord(bytes, 40, 4);
  package.BuildMax = HeaderWord(bytes, 44, 4);
  const uint32_t counts[6] = {HeaderWord(bytes, 48, 2), HeaderWord(bytes, 50, 2), HeaderWord(bytes, 52, 2),
                              HeaderWord(bytes, 54, 2), HeaderWord(bytes, 56, 2), HeaderWord(bytes, 58, 2)};
  auto offset = [&](int section) { return static_cast<size_t>(HeaderWord(bytes, static_cast<size_t>(60 + 4 * section), 4)); };
  if (counts[3] != 0 || counts[4] != 0)
    return fail("the control file sets registry values (" + std::to_string(counts[3]) + " hives, " +
                std::to_string(counts[4]) + " keys), which this installer does not do");

  std::string e;
  {
    Reader r(bytes, HeaderWord(bytes, 84, 2), "the application's name (APPNAME)");
    const auto text = r.Text(HeaderWord(bytes, 86, 2), e);
    if (!text) return fail(e);
    package.AppName = *text;
  }
  {
    Reader r(bytes, HeaderWord(bytes, 88, 2), "the provider's name (PROVIDER)");
    const auto text = r.Text(HeaderWord(bytes, 90, 2), e);
    if (!text) return fail(e);
    package.Provider = *text;
  }
  if (const uint32_t length = HeaderWord(bytes, 94, 2); length != 0) {
    Reader r(bytes, HeaderWord(bytes, 92, 2), "the unsupported platforms (UNSUPPORTED)");
    if (!r.Text(length, e)) return fail(e);
  }

  std::vector<std::pair<uint16_t, std::string>> strings;
  auto stringOf = [&](uint16_t id) -> const std::string* {
    for (const auto& [sid, text] : strings)
      if (sid == id) return &text;
    return nullptr;
  };
  Reader r(bytes, offset(0), "STRINGS");
  for (uint32_t i = 0; i < counts[0]; ++i) {
    const auto id = r.U16();
    const auto length = r.U16();
    if (!id || !length) return fail("STRINGS: an entry runs past the end of the file");
    const auto text = r.Text(*length, e);
    if (!text) return fail(e);
    if (*id == 0 || stringOf(static_cast<uint16_t>(*id)) != nullptr)
      return fail("STRINGS: string id " + std::to_string(*id) + " is 0 or given twice");
    strings.emplace_back(static_cast<uint16_t>(*id), *text);
  }
  auto joined = [&](const std::vector<uint16_t>& ids, const std::string& what) -> std::optional<std::string> {
    std::string text;
    for (const uint16_t id : ids) {
      const std::string* part = stringOf(id);
      if (part == nullptr) {
        error = what + ": string id " + std::to_string(id) + " is not in STRINGS";
        return std::nullopt;
      }
      text += (text.empty() ? "" : "\\") + *part;
    }
    return text;
  };

  std::vector<std::pair<uint16_t, std::string>> folders;
  r = Reader(bytes, offset(1), "DIRS");
  for (uint32_t i = 0; i < counts[1]; ++i) {
    const auto id = r.U16();
    if (!id) return fail("DIRS: an entry runs past the end of the file");
    const auto ids = r.Ids(e);
    if (!ids) return fail(e);
    const auto text = joined(*ids, "folder " + std::to_string(*id));
    if (!text) return std::nullopt;
    if (*id == 0 || std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f.first == *id; }))
      return fail("DIRS: folder id " + std::to_string(*id) + " is 0 or given twice");
    folders.emplace_back(static_cast<uint16_t>(*id), *text);
  }

  r = Reader(bytes, offset(2), "FILES");
  for (uint32_t i = 0; i < counts[2]; ++i) {
    // File number, folder id, file number again; flags; the name's length.
    const auto words = r.Words<3>();
    const auto flags = r.U32();
    const auto length = r.U16();
    if (!words || !flags || !length) return fail("FILES: an entry runs past the end of the file");
    const uint32_t number = (*words)[0];
    const uint32_t folder = (*words)[1];  // (*words)[2] repeats the number
    const auto name = r.Text(*length, e);
    if (!name) return fail(e);
    const auto found = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
    if (found == folders.end())
      return fail("FILES: file " + std::to_string(number) + " is in folder id " + std::to_string(folder) +
                  ", which is not in DIRS");
    package.Files.push_back({static_cast<uint16_t>(number), *flags, found->second, *name});
  }

  r = Reader(bytes, offset(5), "LINKS");
  for (uint32_t i = 0; i < counts[5]; ++i) {
    // Id, 0, base folder, target, kind (1 a file); then the name's string ids.
    const auto words = r.Words<5>();
    if (!words) return fail("LINKS: an entry runs past the end of the file");
    const uint32_t id = (*words)[0];
    const uint32_t base = (*words)[2];
    const uint32_t target = (*words)[3];
    const uint32_t kind = (*words)[4];
    const auto ids = r.Ids(e);
    if (!ids) return fail(e);
    const auto name = joined(*ids, "shortcut " + std::to_string(id));
    if (!name) return std::nullopt;
    if (kind != 1) return fail("shortcut \"" + *name + "\" points to a folder, which this installer does not make");
    if (base == 0)
      return fail("shortcut \"" + *name + "\" is made in the installation folder, which this installer does not know");
    package.Links.push_back({static_cast<uint16_t>(base), *name, static_cast<uint16_t>(target)});
  }

  if (std::string why = CheckPackage(package); !why.empty()) return fail("the control file: " + why);
  return package;
}

}  // namespace korvel::cab
