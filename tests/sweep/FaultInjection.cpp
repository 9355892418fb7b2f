// The files layer's calls into the system (System.h) for the tests' own
// copies of the programs (PROGRAM-faults, never installed): linked in place
// of System.cpp, they do what it does, and KORVEL_FILES_FAULT makes one of
// them fail:
//   KORVEL_FILES_FAULT=trace    each call is listed on stderr as it is made:
//                               "files-fault: call N NAME 'PATH'"
//   KORVEL_FILES_FAULT=N[:ERR]  the Nth call (from 1) fails with errno ERR (a
//                               number; EIO when not given), and says so on
//                               stderr: "files-fault: call N NAME 'PATH' failed"
// PATH is the path the call names, or the one its descriptor (or listing)
// was opened on; for a call beneath a folder's descriptor, that folder's path
// and the name; "<stdout>" for standard output. The programs as installed link System.cpp,
// which reads no setting.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "System.h"
#include "Text.h"

namespace korvel::files::sys {
namespace {

struct Setting {
  bool Trace = false;
  long FailAt = 0;  // 0: none
  int Error = EIO;
};

Setting Read() {
  Setting s;
  const char* text = getenv("KORVEL_FILES_FAULT");
  if (text == nullptr || *text == '\0') return s;
  if (std::string(text) == "trace") {
    s.Trace = true;
    return s;
  }
  char* end = nullptr;
  s.FailAt = strtol(text, &end, 10);
  if (*end == ':') s.Error = static_cast<int>(strtol(end + 1, &end, 10));
  if (*end != '\0' || s.FailAt <= 0 || s.Error <= 0) {
    std::fprintf(stderr, "files-fault: KORVEL_FILES_FAULT=%s is not trace, N or N:ERRNO\n", text);
    _exit(125);
  }
  return s;
}

const Setting& TheSetting() {
  static const Setting setting = Read();
  return setting;
}

long calls = 0;

std::map<int, std::string>& Descriptors() {
  static std::map<int, std::string> paths;
  return paths;
}

std::string PathOf(int fd) {
  const auto found = Descriptors().find(fd);
  return found != Descriptors().end() ? found->second : "<descriptor " + std::to_string(fd) + ">";
}

// Counts the call; true (errno set) when it is the one to fail.
bool Fails(const char* name, const std::string& path) {
  const Setting& s = TheSetting();
  ++calls;
  const bool fail = calls == s.FailAt;
  if (s.Trace || fail)
    std::fprintf(stderr, "files-fault: call %ld %s %s%s\n", calls, name, Quoted(path).c_str(), fail ? " failed" : "");
  if (fail) errno = s.Error;
  return fail;
}

// The result of a call that releases what it is given even when it fails
// (close, closedir, fclose on Linux): made, then failed if it is the one.
int Released(bool fail, int result, int failed) {
  if (!fail) return result;
  errno = TheSetting().Error;
  return failed;
}

int Opened(int fd, const std::string& path) {
  if (fd >= 0) Descriptors()[fd] = path;
  return fd;
}

// The path of the entry `name` of the folder open as `folder`.
std::string Beneath(int folder, const char* name) {
  const std::string base = folder == AT_FDCWD ? std::string(".") : PathOf(folder);
  return std::string(name) == "." ? base : base + "/" + name;
}

std::map<DIR*, std::string>& Listings() {
  static std::map<DIR*, std::string> paths;
  return paths;
}

std::string PathOf(DIR* dir) {
  const auto found = Listings().find(dir);
  return found != Listings().end() ? found->second : "<listing>";
}

}  // namespace

int Stat(const char* path, struct stat* st) { return Fails("stat", path) ? -1 : stat(path, st); }
int Lstat(const char* path, struct stat* st) { return Fails("lstat", path) ? -1 : lstat(path, st); }
int Access(const char* path, int mode) { return Fails("access", path) ? -1 : access(path, mode); }
int Open(const char* path, int flags) { return Fails("open", path) ? -1 : Opened(open(path, flags), path); }
int Fstat(int fd, struct stat* st) { return Fails("fstat", PathOf(fd)) ? -1 : fstat(fd, st); }
ssize_t Read(int fd, void* buffer, size_t count) { return Fails("read", PathOf(fd)) ? -1 : read(fd, buffer, count); }
ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) {
  return Fails("pread", PathOf(fd)) ? -1 : pread(fd, buffer, count, offset);
}
ssize_t Write(int fd, const void* buffer, size_t count) {
  return Fails("write", PathOf(fd)) ? -1 : write(fd, buffer, count);
}
int Fsync(int fd) { return Fails("fsync", PathOf(fd)) ? -1 : fsync(fd); }
int Close(int fd) {
  // A close that fails has still released the descriptor (Linux).
  const bool fail = Fails("close", PathOf(fd));
  Descriptors().erase(fd);
  return Released(fail, close(fd), -1);
}
int GetFlags(int fd) { return Fails("fcntl", PathOf(fd)) ? -1 : fcntl(fd, F_GETFL); }
int SetFlags(int fd, int flags) { return Fails("fcntl", PathOf(fd)) ? -1 : fcntl(fd, F_SETFL, flags); }
int Fchmod(int fd, mode_t mode) { return Fails("fchmod", PathOf(fd)) ? -1 : fchmod(fd, mode); }
int Fchown(int fd, uid_t owner, gid_t group) { return Fails("fchown", PathOf(fd)) ? -1 : fchown(fd, owner, group); }
int MakeTemporary(char* pattern) {
  return Fails("mkostemp", pattern) ? -1 : Opened(mkostemp(pattern, O_CLOEXEC), pattern);
}
int Mkdir(const char* path, mode_t mode) { return Fails("mkdir", path) ? -1 : mkdir(path, mode); }
int RemoveFolder(const char* path) { return Fails("rmdir", path) ? -1 : rmdir(path); }
int Rename(const char* from, const char* to) { return Fails("rename", to) ? -1 : rename(from, to); }
int RenameNoReplace(const char* from, const char* to) {
  return Fails("renameat2", to) ? -1 : renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Link(const char* from, const char* to) { return Fails("link", to) ? -1 : link(from, to); }
int Unlink(const char* path) { return Fails("unlink", path) ? -1 : unlink(path); }
int Flush(FILE* stream) { return Fails("fflush", stream == stdout ? "<stdout>" : "<stream>") ? EOF : fflush(stream); }
int CloseStream(FILE* stream) {
  const bool fail = Fails("fclose", stream == stdout ? "<stdout>" : "<stream>");
  return Released(fail, fclose(stream), EOF);
}

int Openat2(int folder, const char* name, const struct open_how* how) {
  const std::string path = Beneath(folder, name);
  if (Fails("openat2", path)) return -1;
  return Opened(static_cast<int>(syscall(SYS_openat2, folder, name, how, sizeof *how)), path);
}
int Openat(int folder, const char* name, int flags, mode_t mode) {
  const std::string path = Beneath(folder, name);
  return Fails("openat", path) ? -1 : Opened(openat(folder, name, flags, mode), path);
}
int Fstatat(int folder, const char* name, struct stat* st, int flags) {
  return Fails("fstatat", Beneath(folder, name)) ? -1 : fstatat(folder, name, st, flags);
}
int Mkdirat(int folder, const char* name, mode_t mode) {
  return Fails("mkdirat", Beneath(folder, name)) ? -1 : mkdirat(folder, name, mode);
}
int Unlinkat(int folder, const char* name, int flags) {
  return Fails("unlinkat", Beneath(folder, name)) ? -1 : unlinkat(folder, name, flags);
}
int Renameat2(int folder, const char* name, int newFolder, const char* newName, unsigned flags) {
  // Traced by the entry it changes: the one renamed.
  return Fails("renameat2", Beneath(folder, name)) ? -1 : renameat2(folder, name, newFolder, newName, flags);
}
int Duplicate(int fd) {
  const std::string path = PathOf(fd);
  return Fails("fcntl", path) ? -1 : Opened(fcntl(fd, F_DUPFD_CLOEXEC, 0), path);
}
DIR* Fdopendir(int fd) {
  const std::string path = PathOf(fd);
  if (Fails("fdopendir", path)) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir != nullptr) {
    Descriptors().erase(fd);  // the listing owns it now
    Listings()[dir] = path;
  }
  return dir;
}
struct dirent* Readdir(DIR* dir) { return Fails("readdir", PathOf(dir)) ? nullptr : readdir(dir); }
int Closedir(DIR* dir) {
  // As close: the listing and its descriptor are released all the same.
  const bool fail = Fails("closedir", PathOf(dir));
  Listings().erase(dir);
  return Released(fail, closedir(dir), -1);
}
ssize_t Pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  return Fails("pwrite", PathOf(fd)) ? -1 : pwrite(fd, bytes, count, offset);
}
int Ftruncate(int fd, off_t size) { return Fails("ftruncate", PathOf(fd)) ? -1 : ftruncate(fd, size); }

}  // namespace korvel::files::sys
