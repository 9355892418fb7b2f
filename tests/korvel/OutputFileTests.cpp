// Output files of the host tools: a new path or a regular file is replaced
// whole by a rename; a FIFO is written in place or refused, a directory
// refused; nothing that was there is ever replaced by a regular file. Both
// through the helper and through the tools that write with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "KorvelRun.h"
#include "OutputFile.h"
#include "Spawn.h"

namespace {

namespace fs = std::filesystem;
using korvel::output::WriteOptions;
using korvel::output::WriteOutputFile;
using korvel::output::WriteStatus;
using korvel::test::ReadText;
using korvel::test::ScratchDir;
using korvel::test::Spawn;
using korvel::test::WriteText;

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Everything a folder holds, by name.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a FIFO to its end in the background, opening it first so that a
// writer finds a reader.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << path;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // Holding a write end too keeps the reader from seeing an end of file
    // before the writer has come; it is closed once the writer is done.
    keep_ = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    text_ = std::async(std::launch::async, [fd = fd_] {
      std::string text;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
      return text;
    });
  }
  // What was written, after the writer has finished.
  std::string Text() {
    close(keep_);
    std::string text = text_.get();
    close(fd_);
    return text;
  }

 private:
  int fd_ = -1, keep_ = -1;
  std::future<std::string> text_;
};

TEST(OutputFileTest, NewPathAndRegularFileAreWrittenWhole) {
  ScratchDir dir;
  const std::string path = dir.File("out.txt");
  ASSERT_EQ(WriteOutputFile(path, "first").Status, WriteStatus::Written);
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_EQ(Stat(path).st_mode & 0777, 0666 & ~[] { const mode_t m = umask(0); umask(m); return m; }());

  // Replaced by a rename: a reader of the old file keeps the old bytes, the
  // path names a new file with the new ones, and the permission bits stay.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const ino_t before = Stat(path).st_ino;
  const int old = open(path.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  // A file that happens to have the helper's kind of name is left alone.
  WriteText(dir.File("out.txt.tmp"), "not the tool's");
  ASSERT_EQ(WriteOutputFile(path, "second, longer").Status, WriteStatus::Written);
  EXPECT_EQ(ReadText(path), "second, longer");
  EXPECT_NE(Stat(path).st_ino, before);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0640u);
  char buffer[16] = {};
  EXPECT_EQ(pread(old, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer), "first");
  close(old);
  EXPECT_EQ(ReadText(dir.File("out.txt.tmp")), "not the tool's");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"out.txt", "out.txt.tmp"}));  // no temporary left

  // Unchanged content leaves the file as it is, if asked.
  const ino_t now = Stat(path).st_ino;
  EXPECT_EQ(WriteOutputFile(path, "second, longer", {.IfChanged = true}).Status, WriteStatus::Unchanged);
  EXPECT_EQ(Stat(path).st_ino, now);
  EXPECT_EQ(WriteOutputFile(path, "second, longer").Status, WriteStatus::Written);
  EXPECT_NE(Stat(path).st_ino, now);

  // A link is followed: the file it names is replaced, the link stays.
  ASSERT_EQ(symlink("out.txt", dir.File("link").c_str()), 0);
  ASSERT_EQ(WriteOutputFile(dir.File("link"), "through the link").Status, WriteStatus::Written);
  EXPECT_TRUE(S_ISLNK(Stat(dir.File("link")).st_mode));
  EXPECT_EQ(ReadText(path), "through the link");
  ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
  EXPECT_EQ(WriteOutputFile(dir.File("dangling"), "x").Status, WriteStatus::Failed);
  EXPECT_TRUE(S_ISLNK(Stat(dir.File("dangling")).st_mode));

  // Missing folders: an error unless asked for.
  EXPECT_EQ(WriteOutputFile(dir.File("a/b/c.txt"), "x").Status, WriteStatus::Failed);
  EXPECT_EQ(WriteOutputFile(dir.File("a/b/c.txt"), "x", {.CreateFolders = true}).Status, WriteStatus::Written);
  EXPECT_EQ(ReadText(dir.File("a/b/c.txt")), "x");
}

TEST(OutputFileTest, WhatIsNotARegularFileIsNeverReplaced) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.File("folder"));
  WriteText(dir.File("folder/inside"), "kept");

  // A FIFO that no one reads: refused at once, not waited on.
  const auto start = std::chrono::steady_clock::now();
  const auto unread = WriteOutputFile(fifo, "bytes", {.IfChanged = true, .CreateFolders = true});
  EXPECT_EQ(unread.Status, WriteStatus::Failed);
  EXPECT_NE(unread.Error.find("a FIFO that no process reads"), std::string::npos) << unread.Error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));

  // A FIFO that is read: written in place, and still a FIFO.
  FifoReader reader(fifo);
  const std::string big(200000, 'x');  // more than a pipe holds at once
  EXPECT_EQ(WriteOutputFile(fifo, big).Status, WriteStatus::Written);
  EXPECT_EQ(reader.Text(), big);
  EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));

  const auto folder = WriteOutputFile(dir.File("folder"), "bytes");
  EXPECT_EQ(folder.Status, WriteStatus::Failed);
  EXPECT_NE(folder.Error.find("is a folder"), std::string::npos) << folder.Error;
  EXPECT_EQ(Names(dir.File("folder")), std::vector<std::string>{"inside"});
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"fifo", "folder"}));  // no temporary left
}

// The tools that write files do it through the helper: kvl-catgen's source
// and korvel run --save-dumps, with a FIFO, a folder, a regular file and a
// new path as their targets.
TEST(OutputFileTest, ToolsNeverReplaceWhatTheyDidNotCreate) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.File("folder"));
  const std::string catalog = KORVEL_TEST_CATALOG_DIR;

  // kvl-catgen: refused onto an unread FIFO and a folder; written into a
  // FIFO that is read; a new path and a regular file get the same source.
  auto r = Spawn(KVL_CATGEN_EXE, {catalog, fifo}, std::chrono::seconds(20));
  EXPECT_EQ(r.Status, 4) << r.Err;
  EXPECT_NE(r.Err.find("a FIFO that no process reads"), std::string::npos) << r.Err;
  r = Spawn(KVL_CATGEN_EXE, {catalog, dir.File("folder")}, std::chrono::seconds(20));
  EXPECT_EQ(r.Status, 4) << r.Err;
  EXPECT_NE(r.Err.find("is a folder"), std::string::npos) << r.Err;
  EXPECT_TRUE(fs::is_empty(dir.File("folder")));
  r = Spawn(KVL_CATGEN_EXE, {catalog, dir.File("new/Catalog.cpp")}, std::chrono::seconds(20));
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string source = ReadText(dir.File("new/Catalog.cpp"));
  EXPECT_NE(source.find("OEMXIPTable"), std::string::npos);
  {
    FifoReader reader(fifo);
    r = Spawn(KVL_CATGEN_EXE, {catalog, fifo}, std::chrono::seconds(20));
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(reader.Text(), source);
  }
  WriteText(dir.File("old.cpp"), "an old source");
  r = Spawn(KVL_CATGEN_EXE, {catalog, dir.File("old.cpp")}, std::chrono::seconds(20));
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ReadText(dir.File("old.cpp")), source);
  EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));
  EXPECT_TRUE(S_ISDIR(Stat(dir.File("folder")).st_mode));

  // kvl-catgen --check writes nothing anywhere.
  const auto before = Names(dir.Path());
  r = Spawn(KVL_CATGEN_EXE, {"--check", catalog}, std::chrono::seconds(20));
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out + r.Err, "");
  EXPECT_EQ(Names(dir.Path()), before);

  // korvel run --save-dumps: a folder where the last dump file goes is
  // refused before any file is written, and left as it is; a regular file
  // there is replaced. A folder for the dumps that is a file is refused.
  const std::string saved = dir.File("saved");
  fs::create_directories(saved + "/mem-17966000.bin");
  WriteText(saved + "/mem-10000000.bin", "old");
  r = Spawn(KORVEL_EXE, {"run", "--save-dumps", saved, "KVL_Init"}, std::chrono::seconds(60));
  EXPECT_EQ(r.Status, 4) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("mem-17966000.bin': is a folder"), std::string::npos) << r.Err;
  EXPECT_TRUE(fs::is_directory(saved + "/mem-17966000.bin"));
  EXPECT_EQ(ReadText(saved + "/mem-10000000.bin"), "old");
  EXPECT_FALSE(fs::exists(saved + "/mem-00AE2000.bin"));
  fs::remove(saved + "/mem-17966000.bin");
  r = Spawn(KORVEL_EXE, {"run", "--save-dumps", dir.File("old.cpp"), "KVL_Init"}, std::chrono::seconds(60));
  EXPECT_EQ(r.Status, 4) << r.Out << r.Err;
  EXPECT_NE(r.Err.find("not a folder"), std::string::npos) << r.Err;
  r = Spawn(KORVEL_EXE, {"run", "--save-dumps", saved, "KVL_Init"}, std::chrono::seconds(60));
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_EQ(fs::file_size(saved + "/mem-10000000.bin"), 0xA0000u);
  EXPECT_EQ(fs::file_size(saved + "/mem-00AE2000.bin"), 0xA000u);
}

}  // namespace
