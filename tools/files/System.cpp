// The calls as they are: what every installed program links.
#include "System.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvel::files::sys {

int Stat(const char* path, struct stat* st) { return stat(path, st); }
int Lstat(const char* path, struct stat* st) { return lstat(path, st); }
int Access(const char* path, int mode) { return access(path, mode); }
// No mode is passed on, so flags must not hold O_CREAT, which needs one.
int Open(const char* path, int flags) { return open(path, flags); }
int Fstat(int fd, struct stat* st) { return fstat(fd, st); }
ssize_t Read(int fd, void* buffer, size_t count) { return read(fd, buffer, count); }
// Reads at the given offset and leaves the descriptor's own position as it was.
ssize_t Pread(int fd, void* buffer, size_t count, off_t offset) { return pread(fd, buffer, count, offset); }
ssize_t Write(int fd, const void* buffer, size_t count) { return write(fd, buffer, count); }
int Fsync(int fd) { return fsync(fd); }
// Linux frees the descriptor even when this reports EINTR, so a failed call must not be repeated:
// the number may already belong to another file.
int Close(int fd) { return close(fd); }
int GetFlags(int fd) { return fcntl(fd, F_GETFL); }
int SetFlags(int fd, int flags) { return fcntl(fd, F_SETFL, flags); }
int Fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
int Fchown(int fd, uid_t owner, gid_t group) { return fchown(fd, owner, group); }
// The pattern must be writable and end in XXXXXX; the name chosen is written over those
// characters.
int MakeTemporary(char* pattern) { return mkostemp(pattern, O_CLOEXEC); }
int Mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int RemoveFolder(const char* path) { return rmdir(path); }
int Rename(const char* from, const char* to) { return rename(from, to); }
// The kernel tests for `to` and renames in one step, giving EEXIST if it is there; a separate test
// beforehand would leave a gap.
int RenameNoReplace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Link(const char* from, const char* to) { return link(from, to); }
int Unlink(const char* path) { return unlink(path); }
int Flush(FILE* stream) { return fflush(stream); }
int CloseStream(FILE* stream) { return fclose(stream); }
// The size tells the kernel which form of open_how the caller was built with. syscall returns a
// long, and a descriptor or -1 fits an int.
int Openat2(int folder, const char* name, const struct open_how* how) {
  return static_cast<int>(syscall(SYS_openat2, folder, name, how, sizeof *how));
}
int Openat(int folder, const char* name, int flags, mode_t mode) { return openat(folder, name, flags, mode); }
int Fstatat(int folder, const char* name, struct stat* st, int flags) { return fstatat(folder, name, st, flags); }
int Mkdirat(int folder, const char* name, mode_t mode) { return mkdirat(folder, name, mode); }
// Removes a folder when flags hold AT_REMOVEDIR, otherwise a file.
int Unlinkat(int folder, const char* name, int flags) { return unlinkat(folder, name, flags); }
int Renameat2(int folder, const char* name, int newFolder, const char* newName, unsigned flags) {
  return renameat2(folder, name, newFolder, newName, flags);
}
int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }
// On success the stream owns fd and Closedir closes it, so the caller must not close it as well.
DIR* Fdopendir(int fd) { return fdopendir(fd); }
// Null also means failure, so errno must be set to 0 before the call to tell that from the end.
struct dirent* Readdir(DIR* dir) { return readdir(dir); }
int Closedir(DIR* dir) { return closedir(dir); }
ssize_t Pwrite(int fd, const void* bytes, size_t count, off_t offset) { return pwrite(fd, bytes, count, offset); }
int Ftruncate(int fd, off_t size) { return ftruncate(fd, size); }

}  // namespace korvel::files::sys
