// korvel identify over dumps that cannot be memory, and over a large one:
// what cannot be refused from the file's metadata is refused at once, before
// a byte is read, and a dump is held in about its own size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KorvelRun.h"
#include "Spawn.h"

namespace {

using korvel::test::ScratchDir;
using korvel::test::Spawn;
using korvel::test::WriteBytes;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A file of `bytes` bytes that takes no disk: all of it a hole.
void SparseFile(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0) << path;
  close(fd);
}

TEST(DumpLoadTest, WhatCannotBeMemoryIsRefusedAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  SparseFile(dir.File("over-4g.bin"), (uint64_t{1} << 32) + 1);
  SparseFile(dir.File("past-end.bin"), 16 * kMiB);
  SparseFile(dir.File("huge.bin"), uint64_t{1} << 40);
  SparseFile(dir.File("256m.bin"), 256 * kMiB);
  struct Case {
    std::vector<std::string> dumps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"0x10000000=" + dir.Path().string()}, "is a folder, not a file"},
      {{"0x10000000=/dev/zero"}, "cannot read '/dev/zero': is a character device, not a file"},
      {{"0x10000000=" + dir.File("fifo")}, "is a FIFO, not a file"},
      {{"0x10000000=" + dir.File("missing.bin")}, "no such file or folder"},
      {{"0=" + dir.File("over-4g.bin")},
       "its 4294967297 bytes at 0x00000000 run past the end of the 32-bit physical address space"},
      {{"0xFF800000=" + dir.File("past-end.bin")}, "its 16777216 bytes at 0xFF800000 run past the end"},
      {{"0=" + dir.File("huge.bin")}, "its 1099511627776 bytes at 0x00000000 run past the end"},
      // Every dump is examined before any is read: a good large dump before
      // a bad one costs nothing.
      {{"0x10000000=" + dir.File("256m.bin"), "0x30000000=" + dir.File("fifo")}, "is a FIFO"},
      {{"0x10000000=" + dir.File("256m.bin"), "0x10001000=" + dir.File("past-end.bin")}, "overlap"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"identify"};
    args.insert(args.end(), c.dumps.begin(), c.dumps.end());
    const auto r = Spawn(KORVEL_EXE, args, std::chrono::seconds(20), 512 * kMiB);
    EXPECT_FALSE(r.TimedOut) << c.message;
    EXPECT_FALSE(r.OverMemory) << c.message;
    EXPECT_EQ(r.Status, 3) << c.message << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.message), std::string::npos) << "expected: " << c.message << "\nstderr: " << r.Err;
    EXPECT_LT(r.Seconds, 5.0) << c.message;
    EXPECT_LT(r.PeakRssBytes, 128 * kMiB) << c.message;
  }
}

// The dumps are read once, into the phone's memory, and not held anywhere
// else: identify over a 256 MiB dump needs at most about 256 MiB more than
// over a one-page dump.
TEST(DumpLoadTest, ADumpIsHeldInAboutItsOwnSize) {
  ScratchDir dir;
  constexpr uint64_t kBig = 256 * kMiB;
  SparseFile(dir.File("big.bin"), kBig);
  WriteBytes(dir.File("page.bin"), std::vector<uint8_t>(4096, 0));

  const auto small = Spawn(KORVEL_EXE, {"identify", "0x10000000=" + dir.File("page.bin")});
  ASSERT_EQ(small.Status, 0) << small.Out << small.Err;
  ASSERT_GT(small.PeakRssBytes, 0u);
  const auto big = Spawn(KORVEL_EXE, {"identify", "0x10000000=" + dir.File("big.bin")});
  ASSERT_EQ(big.Status, 0) << big.Out << big.Err;
  EXPECT_NE(big.Err.find("korvel: reading 256.0 MiB of dumps into the phone's memory"), std::string::npos) << big.Err;
  EXPECT_LT(big.PeakRssBytes, small.PeakRssBytes + kBig + kBig / 4)
      << "peak " << big.PeakRssBytes / kMiB << " MiB over a 256 MiB dump, " << small.PeakRssBytes / kMiB
      << " MiB over one page";
}

}  // namespace
