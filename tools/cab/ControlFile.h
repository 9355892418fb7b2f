// The control file of a Windows CE installation cabinet (the member whose
// name ends in .000), as the system's installer (wceload) reads it.
//
// All integers are little-endian. The file is a fixed header of 100 bytes
// followed by its strings and sections, each found by an offset in the
// header:
//
//   0   u32  signature "MSCE"            48  u16  entries: STRINGS
//   4   u32  0                           50  u16  entries: DIRS
//   8   u32  length of the whole file    52  u16  entries: FILES
//   12  u32  0                           54  u16  entries: REGHIVES
//   16  u32  1                           56  u16  entries: REGKEYS
//   20  u32  processor type              58  u16  entries: LINKS
//   24  u32  lowest system version major 60  u32  offset: STRINGS  (then DIRS, FILES,
//   28  u32  lowest system version minor          REGHIVES, REGKEYS, LINKS up to 80)
//   32  u32  highest system version major 84 u16  offset, 86 u16 length: APPNAME
//   36  u32  highest system version minor 88 u16  offset, 90 u16 length: PROVIDER
//   40  u32  lowest build                92  u16  offset, 94 u16 length: UNSUPPORTED
//   44  u32  highest build               96  u16  0,  98 u16 0
//
// Each string is ASCII with its terminating zero, the zero counted in its
// length. A STRINGS entry is (id, length, text); a DIRS entry (id, length,
// string ids ending with 0); a FILES entry (file number, folder id, file
// number again, flags u32, name length, name); a LINKS entry (id, 0, base
// folder 0..17 for %InstallDir% or %CEn%, target id, 1 for a file, length,
// string ids ending with 0). Entries follow each other without padding.
// A file to install is the cabinet member whose three-digit extension is its
// file number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cab {

// The phones Korvel is for: ARM (the processor type that the system reports
// for ARM processors and that its cabinet tools write), Windows CE 5.2, any
// build; the highest build 0xE0000000 is how the cabinet tools mark a program
// that works on square screens and with the screen rotated, so that the
// installer does not warn that it may not display properly.
inline constexpr uint32_t kProcessorArm = 2577;
inline constexpr uint32_t kVersionMajor = 5;
inline constexpr uint32_t kVersionMinor = 2;
inline constexpr uint32_t kBuildMin = 0;
inline constexpr uint32_t kBuildMax = 0xE0000000;

inline constexpr uint32_t kHeaderSize = 100;
inline constexpr unsigned kStandardFolders = 17;  // %CE1% .. %CE17%
inline constexpr unsigned kLastFileNumber = 998;  // 999 is a setup DLL's

// A file copied to the phone: cabinet member NNN (Number) into Folder,
// "%CEn%" or "%CEn%\\sub\\folder", as Name.
struct InstallFile {
  uint16_t Number = 0;
  uint32_t Flags = 0;
  std::string Folder;
  std::string Name;
};

// A shortcut named Name (the installer adds ".lnk") made in the standard
// folder %CE<BaseFolder>% to the installed file FileNumber.
struct InstallLink {
  uint16_t BaseFolder = 0;
  std::string Name;
  uint16_t FileNumber = 0;
};

struct Package {
  std::string AppName;
  std::string Provider;
  std::vector<InstallFile> Files;
  std::vector<InstallLink> Links;
  // The phones it is for (header words 20 to 44).
  uint32_t Processor = kProcessorArm;
  uint32_t VersionMinMajor = kVersionMajor;
  uint32_t VersionMinMinor = kVersionMinor;
  uint32_t VersionMaxMajor = kVersionMajor;
  uint32_t VersionMaxMinor = kVersionMinor;
  uint32_t BuildMin = kBuildMin;
  uint32_t BuildMax = kBuildMax;
};

// The installer's copy flags that change what it does.
inline constexpr uint32_t kCopyNoOverwrite = 0x00000010;  // keep a file already there
inline constexpr uint32_t kCopyReplaceOnly = 0x00000400;  // copy only over a file already there
inline constexpr uint32_t kCopyShared = 0x80000000;       // a shared file, counted

// Why the package cannot be written (one line), or empty when it can. A
// package holds at least one file and each shortcut's BaseFolder is 1 to 17
// (StandardFolder), as the command line that makes it requires.
std::string CheckPackage(const Package& package);

// The control file's bytes; the package must pass CheckPackage.
std::string ControlFile(const Package& package);

// The control file read back, every offset, length and id checked against
// the file before use; nothing, with error saying what is wrong (one line),
// when it is not one. Registry entries, shortcuts to folders and shortcuts
// based on the installation folder are refused as what this reader does not
// take. The folders and names are as CheckPackage takes them; whether the
// phone takes the package is for its installer to say.
std::optional<Package> ReadControlFile(std::string_view bytes, std::string& error);

// The number n of a standard folder written "%CEn%" (1..17, no leading
// zero), or 0.
uint16_t StandardFolder(const std::string& text);

}  // namespace korvel::cab
