// Memory held in a file of no name (memfd), for a host tool that shows the
// same bytes at one address in turn from several such files (the emulator's
// processes): never a path, nothing on a disk.
#pragma once

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace korvel::files {

// A file of `bytes` of zeros, or -1 where the host gives none; also where a
// limit on file sizes (ulimit -f) lies below it, since such a file would end
// the program with SIGXFSZ.
inline int MakeMemoryFile(const char* name, uint64_t bytes) {
  rlimit fileSize{};
  if (getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY && fileSize.rlim_cur < bytes)
    return -1;
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The file's first `bytes` shown read and write at `at` (replacing what was
// mapped there), or anywhere when `at` is null; null if it cannot be.
inline void* MapMemoryFile(int fd, uint64_t bytes, void* at = nullptr) {
  void* view = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | (at != nullptr ? MAP_FIXED : 0), fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

}  // namespace korvel::files
