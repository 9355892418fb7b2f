// The object store's files, as programs built with the kit see them
// (programs/files.c, escape.c, nostore.c), on stores the tests make in
// folders of their own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Emulator.h"
#include "ObjectStore.h"
#include "StoreFixtures.h"

namespace korvel::emu {
namespace {

const std::string kPrograms = KORVEL_TEST_PROGRAMS_DIR;

ProcessRun RunProgram(const std::string& exe, std::shared_ptr<ObjectStore> store, std::vector<std::string> args) {
  StartOptions options;
  options.Store = std::move(store);
  options.Arguments = std::move(args);
  return Exe::LoadFile(exe, options)->Run();
}

TEST(FileTests, EveryFileFunctionAndItsErrors) {
  // Started from the store the program has its path there; given as a host
  // file, the documented one of its own.
  const struct {
    const char* what;
    bool inStore;
    const char* phonePath;
  } cases[] = {
      {"started from the store", true, "\\Program Files\\Tests\\Files.exe"},
      {"given as a host file", false, "\\Program Files\\Files.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    const fs::path store = MakeStore(scratch.Root);
    fs::path exe = kPrograms + "/Files.exe";
    if (c.inStore) {
      fs::create_directories(store / "Program Files" / "Tests");
      fs::copy_file(exe, store / "Program Files" / "Tests" / "Files.exe");
      exe = store / "Program Files" / "Tests" / "Files.exe";
    }
    auto objects = ObjectStore::OnFolder(store.string());
    const ProcessRun run = RunProgram(exe.string(), objects, {c.phonePath});
    ASSERT_TRUE(run.Ok) << run.Failure;
    EXPECT_EQ(run.ExitCode, 0u) << "the check that failed";
    // What the program left on the host.
    EXPECT_EQ(Read(store / "Logs" / "Run.log"), "new");
    EXPECT_FALSE(fs::exists(store / "Logs" / "Other.log"));
    EXPECT_FALSE(fs::exists(store / "Logs" / "Empty"));
    EXPECT_EQ(Read(store / "Windows" / "Data.txt"), "hello phone");
    EXPECT_EQ(Read(store / "Windows" / "ReadOnly.txt"), "keep");
    EXPECT_EQ(objects->RefusalCount(), 0u);
  }
}

TEST(FileTests, EachWayOutOfTheFolderIsRefusedAndNothingOutsideIsTouched) {
  Scratch scratch;
  const fs::path store = MakeEscapeStore(scratch.Root);
  const auto before = Snapshot(scratch.Root);

  auto objects = ObjectStore::OnFolder(store.string());
  const ProcessRun run = RunProgram(kPrograms + "/Escape.exe", objects, {});
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_EQ(run.ExitCode, 0u) << "the check that failed";
  EXPECT_EQ(Snapshot(scratch.Root), before);

  // The report names each refusal.
  std::string refused;
  for (const auto& r : objects->Refusals()) refused += r.Line + "\n";
  for (const char* named : {"'\\..\\outside.txt': '..' is not followed", "'\\LinkOut': is a symbolic link",
                            "'\\FileLink.txt': is a symbolic link", "'\\Fifo': is a FIFO",
                            "'\\Hard.txt': is a file with 2 links", "'\\\\uD800x': is not valid text",
                            "'\\.\\Inside\\Kept.txt': '.' is not followed"}) {
    EXPECT_NE(refused.find(named), std::string::npos) << named << " in\n" << refused;
  }
  // Each refused once per way the program used the name: the same line counted, not repeated.
  uint64_t times = 0;
  for (const auto& r : objects->Refusals()) times += r.Times;
  EXPECT_EQ(objects->RefusalCount(), times);
  EXPECT_LT(objects->Refusals().size(), times);
}

// The paths GetModuleFileNameW gives the executable and its DLL: in the store
// where they were read from it, else the documented ones.
TEST(FileTests, ModulePaths) {
  const struct {
    const char* what;
    bool inStore;
    const char16_t* exe;
    const char16_t* dll;
  } cases[] = {
      {"both from the store", true, u"\\Program Files\\Korvel\\KorvelCtl.exe", u"\\Program Files\\Korvel\\Korvel.dll"},
      {"both host files", false, u"\\Program Files\\KorvelCtl.exe", u"\\Program Files\\Korvel.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    const fs::path store = scratch.Root / "store", folder = store / "Program Files" / "Korvel";
    fs::create_directories(folder);
    StartOptions options;
    options.Store = ObjectStore::OnFolder(store.string());
    std::string exe = KORVEL_CTL_EXE;
    if (c.inStore) {
      fs::copy_file(exe, folder / "KorvelCtl.exe");
      fs::copy_file(KORVEL_LAB_DLL, folder / "Korvel.dll");
      exe = (folder / "KorvelCtl.exe").string();
    } else {
      options.DllFiles["Korvel.dll"] = KORVEL_LAB_DLL;
    }
    const auto process = Exe::LoadFile(exe, options);
    EXPECT_EQ(process->Executable().PhonePath(), c.exe);
    ASSERT_EQ(process->Dlls().size(), 1u);
    EXPECT_EQ(process->Dlls()[0]->PhonePath(), c.dll);
  }
}

// A pointer the process has not mapped faults the process, and no host
// buffer is sized by a count that is not real.
TEST(FileTests, UnmappedPointersFaultTheProcess) {
  const struct {
    const char* argument;
    const char* fault;
  } cases[] = {
      {"null", "ReadFile writes 4 bytes at 0x0: not writable memory"},
      {"huge", "ReadFile writes 2147483647 bytes at 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    Scratch scratch;
    fs::create_directories(scratch.Root / "store");
    const ProcessRun run =
        RunProgram(kPrograms + "/BadPointer.exe", ObjectStore::OnFolder((scratch.Root / "store").string()), {c.argument});
    EXPECT_FALSE(run.Ok);
    EXPECT_FALSE(run.Exited);
    EXPECT_NE(run.Failure.find(c.fault), std::string::npos) << run.Failure;
  }
}

// An executable of the store finds its DLLs there, where the system's loader
// looks: its folder, then \Windows; a link there is refused, never followed.
TEST(FileTests, DllsOfAnExecutableOfTheStore) {
  enum Where { InWindows, LinkBeside, Nowhere };
  const struct {
    const char* what;
    Where where;
    const char* says;  // in the refusal of the start; empty: it starts
  } cases[] = {
      {"in \\Windows", InWindows, ""},
      {"a link beside it", LinkBeside, "the phone's store refuses \\Program Files\\Korvel\\Korvel.dll (error 5)"},
      {"nowhere", Nowhere, "which is in none of the store's folders where the system looks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    const fs::path store = scratch.Root / "store", folder = store / "Program Files" / "Korvel";
    fs::create_directories(folder);
    fs::create_directories(store / "Windows");
    fs::copy_file(KORVEL_CTL_EXE, folder / "KorvelCtl.exe");
    if (c.where == InWindows) fs::copy_file(KORVEL_LAB_DLL, store / "Windows" / "KORVEL.DLL");
    if (c.where == LinkBeside) fs::create_symlink(KORVEL_LAB_DLL, folder / "Korvel.dll");
    StartOptions options;
    options.Store = ObjectStore::OnFolder(store.string());
    if (c.says[0] == 0) {
      const auto process = Exe::LoadFile((folder / "KorvelCtl.exe").string(), options);
      ASSERT_EQ(process->Dlls().size(), 1u);
      EXPECT_EQ(process->Dlls()[0]->PhonePath(), u"\\Windows\\KORVEL.DLL");
      EXPECT_EQ(process->FileOf(*process->Dlls()[0]), (fs::canonical(store) / "Windows" / "KORVEL.DLL").string());
      continue;
    }
    try {
      Exe::LoadFile((folder / "KorvelCtl.exe").string(), options);
      ADD_FAILURE() << "started";
    } catch (const LoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(FileTests, APhoneWithNoFiles) {
  const ProcessRun run = RunProgram(kPrograms + "/NoStore.exe", nullptr, {"\\Program Files\\NoStore.exe"});
  ASSERT_TRUE(run.Ok) << run.Failure;
  EXPECT_EQ(run.ExitCode, 0u) << "the check that failed";
}

// What no program of the kit can make: host entries the phone cannot hold.
TEST(FileTests, HostEntriesThePhoneCannotHold) {
  Scratch scratch;
  const fs::path store = scratch.Root / "store";
  Write(store / "Shown.txt", "a");
  Write(store / "Twice.txt", "b");                      // the same name to the phone twice:
  Write(store / "TWICE.TXT", "c");                      // neither shown nor opened
  Write(store / "Dot.", "d");                           // a name the phone does not take: not shown
  Write(store / std::string("caf\xE9.txt"), "latin1");  // not UTF-8: not shown
  Write(store / "a\\b?.txt", "backslash");                  // no name of the phone's: not shown
  const bool device = mknod((store / "Zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  auto objects = ObjectStore::OnFolder(store.string());

  std::vector<ObjectStore::Info> found;
  ASSERT_EQ(objects->Find(u"\\*", found), 0u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, u"Shown.txt");
  ObjectStore::Info twice;
  EXPECT_EQ(objects->Attributes(u"\\twice.txt", twice), kErrorAccessDenied);
  EXPECT_EQ(objects->Open(u"\\Twice.txt", {true, false}).Error, kErrorAccessDenied);
  EXPECT_EQ(objects->Open(u"\\Dot.", {true, false}).Error, kErrorInvalidName);
  if (device) {
    ObjectStore::Info info;
    EXPECT_EQ(objects->Attributes(u"\\zero", info), kErrorAccessDenied);
    EXPECT_EQ(objects->Open(u"\\Zero", {true, false}).Error, kErrorAccessDenied);
  }
  std::string refused;
  for (const auto& r : objects->Refusals()) refused += r.Line + "\n";
  EXPECT_NE(refused.find("not UTF-8 text is not shown"), std::string::npos) << refused;
  EXPECT_NE(refused.find("'\\a\\b?.txt': a name the system does not take"), std::string::npos) << refused;
  EXPECT_NE(refused.find("'\\Dot.': a name the system does not take"), std::string::npos) << refused;
  EXPECT_NE(refused.find("'\\twice.txt': two entries differ only in case ('TWICE.TXT' and 'Twice.txt')"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("'\\TWICE.TXT': two entries differ only in case ('TWICE.TXT' and 'Twice.txt'), which the "
                         "phone cannot tell apart; not shown"),
            std::string::npos)
      << refused;
  if (device) {
    EXPECT_NE(refused.find("'\\Zero': is a character device"), std::string::npos) << refused;
  }
}

// A folder of the same file system bind-mounted inside the store leads out
// of it too. Mounting needs a mount namespace of the test's own, which a
// child makes where the host lets it.
TEST(FileTests, AMountInsideTheStoreIsRefused) {
  Scratch scratch;
  const fs::path store = scratch.Root / "store", outside = scratch.Root / "outside";
  Write(outside / "secret.txt", "secret");
  fs::create_directories(store / "Bound");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(outside.c_str(), (store / "Bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    auto objects = ObjectStore::OnFolder(store.string());
    ObjectStore::Info info;
    const bool refused = objects->Attributes(u"\\Bound\\secret.txt", info) == kErrorAccessDenied &&
                         objects->Open(u"\\Bound\\secret.txt", {true, false}).Error == kErrorAccessDenied &&
                         objects->Refusals().size() == 1 &&
                         objects->Refusals()[0].Line == "'\\Bound': is a folder of another file system (mounted inside the store)";
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of the test's own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Names are found in any case, beyond ASCII too, and a search shows each as
// the store spells it.
TEST(FileTests, NamesInAnyCase) {
  Scratch scratch;
  const fs::path store = scratch.Root / "store";
  Write(store / "Caf\u00E9" / "\u0394\u03AD\u03BB\u03C4\u03B1.txt", "delta");  // Café/Δέλτα.txt
  auto objects = ObjectStore::OnFolder(store.string());
  for (const std::u16string name : {u"\\caf\u00E9\\\u0394\u03AD\u03BB\u03C4\u03B1.txt", u"\\CAF\u00C9\\\u03B4\u03AD\u03BB\u03C4\u03B1.TXT",
                                    u"\\cAf\u00C9\\\u0394\u0388\u039B\u03A4\u0391.tXt"}) {
    ObjectStore::Info info;
    EXPECT_EQ(objects->Attributes(name, info), 0u);
    EXPECT_EQ(info.Name, u"\u0394\u03AD\u03BB\u03C4\u03B1.txt");
    EXPECT_EQ(info.Size, 5u);
  }
  std::vector<ObjectStore::Info> found;
  ASSERT_EQ(objects->Find(u"\\CAF\u00C9\\*.TXT", found), 0u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, u"\u0394\u03AD\u03BB\u03C4\u03B1.txt");
}

TEST(FileTests, AStoreFolderThatCannotBeUsed) {
  Scratch scratch;
  Write(scratch.Root / "file", "x");
  for (const fs::path& bad : {scratch.Root / "missing", scratch.Root / "file"}) {
    EXPECT_THROW(ObjectStore::OnFolder(bad.string()), StoreError) << bad;
  }
}

}  // namespace
}  // namespace korvel::emu
