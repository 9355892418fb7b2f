// The calls into the system that the files layer makes, each once here.
//
// Input.cpp and OutputFile.cpp call the system only through these, so that a
// test build of a program can make any one of them fail (FaultInjection.cpp,
// linked in place of System.cpp into the tests' own copies of the programs).
// Each behaves as the POSIX call it is named after: -1 (or EOF) and errno on
// failure.
#pragma once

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

}  // namespace korvel::files::sys
