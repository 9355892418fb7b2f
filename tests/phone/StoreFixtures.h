// The stores the tests of the object store make, each in a folder of its own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace korvel::emu {

namespace fs = std::filesystem;

// A folder of the test's own, removed at the end.
struct Scratch {
  fs::path Root;
  Scratch() {
    Root = fs::temp_directory_path() / "korvel-store-XXXXXX";
    std::string name = Root.string();
    Root = mkdtemp(name.data());
  }
  ~Scratch() { fs::remove_all(Root); }
};

inline void Write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below `root` with its kind and content (a link's target).
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status st = it->symlink_status();
    std::string what = "other";
    if (fs::is_symlink(st)) what = "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st)) what = "file " + Read(it->path());
    else if (fs::is_directory(st)) what = "folder";
    seen[it->path().string()] = what;
  }
  return seen;
}

// The store files.c expects: \Windows\Data.txt, \Windows\ReadOnly.txt, \Program Files.
inline fs::path MakeStore(const fs::path& root) {
  const fs::path store = root / "store";
  Write(store / "Windows" / "Data.txt", "hello phone");
  Write(store / "Windows" / "ReadOnly.txt", "keep");
  fs::permissions(store / "Windows" / "ReadOnly.txt", fs::perms::owner_read | fs::perms::group_read);
  fs::create_directories(store / "Program Files");
  return store;
}

// The store escape.c expects, beside the things outside it that it must not reach:
// \LinkOut and \FileLink.txt links out, \Hard.txt a second link of a file
// outside, \Fifo, \Inside\Kept.txt.
inline fs::path MakeEscapeStore(const fs::path& root) {
  const fs::path outside = root / "outside", store = root / "store";
  Write(outside / "secret.txt", "secret");
  Write(outside / "hard-target.txt", "outside");
  Write(root / "outside.txt", "beside the store");
  Write(store / "Inside" / "Kept.txt", "kept");
  fs::create_directory_symlink("../outside", store / "LinkOut");
  fs::create_symlink("../outside/secret.txt", store / "FileLink.txt");
  fs::create_hard_link(outside / "hard-target.txt", store / "Hard.txt");
  mkfifo((store / "Fifo").c_str(), 0666);
  return store;
}

}  // namespace korvel::emu
