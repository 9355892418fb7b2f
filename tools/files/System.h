// The calls into the system that the files layer makes, each once here.
//
// Input.cpp, OutputFile.cpp and Beneath.cpp call the system only through
// these, so that a test build of a program can make any one of them fail
// (FaultInjection.cpp, linked in place of System.cpp into the tests' own
// copies of the programs). Each behaves as the POSIX or Linux call it is
// named after: -1 (EOF, or a null pointer) and errno on failure.
#pragma once

#include <dirent.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace korvel::files::sys {

int Stat(const char* path, struct stat* st);
int Lstat(const char* path, struct stat* st);
int Access(const char* path, int mode);
int Open(const char* path, int flags);
int Fstat(int fd, struct stat* st);
ssize_t Read(int fd, void* buffer, size_t count);
ssize_t Pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t Write(int fd, const void* buffer, size_t count);
int Fsync(int fd);
int Close(int fd);
// fcntl(fd, F_GETFL) / fcntl(fd, F_SETFL, flags).
int GetFlags(int fd);
int SetFlags(int fd, int flags);
int Fchmod(int fd, mode_t mode);
int Fchown(int fd, uid_t owner, gid_t group);
// mkostemp(pattern, O_CLOEXEC): a new file, created exclusively.
int MakeTemporary(char* pattern);
int Mkdir(const char* path, mode_t mode);
// rmdir(path).
int RemoveFolder(const char* path);
int Rename(const char* from, const char* to);
// renameat2(..., RENAME_NOREPLACE).
int RenameNoReplace(const char* from, const char* to);
int Link(const char* from, const char* to);
int Unlink(const char* path);
int Flush(FILE* stream);
int CloseStream(FILE* stream);

// Beneath a folder's descriptor (Beneath.cpp).
// openat2(folder, name, how, sizeof *how) (the system call: ENOSYS where the
// kernel lacks it).
int Openat2(int folder, const char* name, const struct open_how* how);
int Openat(int folder, const char* name, int flags, mode_t mode);
int Fstatat(int folder, const char* name, struct stat* st, int flags);
int Mkdirat(int folder, const char* name, mode_t mode);
int Unlinkat(int folder, const char* name, int flags);
int Renameat2(int folder, const char* name, int newFolder, const char* newName, unsigned flags);
// fcntl(fd, F_DUPFD_CLOEXEC, 0).
int Duplicate(int fd);
DIR* Fdopendir(int fd);
// readdir(dir): a null pointer with errno unchanged at the end.
struct dirent* Readdir(DIR* dir);
int Closedir(DIR* dir);
ssize_t Pwrite(int fd, const void* bytes, size_t count, off_t offset);
int Ftruncate(int fd, off_t size);

}  // namespace korvel::files::sys
