#include "ControlFile.h"

#include <algorithm>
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
  PutU32(out, 20, kProcessorArm);
  PutU32(out, 24, kVersionMajor);
  PutU32(out, 28, kVersionMinor);
  PutU32(out, 32, kVersionMajor);
  PutU32(out, 36, kVersionMinor);
  PutU32(out, 40, kBuildMin);
  PutU32(out, 44, kBuildMax);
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

}  // namespace korvel::cab
