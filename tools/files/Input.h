// Reading a file or folder that a user names, the one way every host tool
// does it.
//
// A file is opened only if it is a regular file (after symbolic links): a
// folder, FIFO, device or socket is refused before it is opened, since
// opening a device can do something and reading a FIFO can wait forever. It
// is opened without blocking, examined again on the open descriptor (so that
// something swapped in between is refused too), and its size is checked
// against the caller's limit before a byte is read. A refusal is the real
// reason, which the caller puts after the quoted path (Named). Every file
// opened is noted, so that no output of the same run can replace it
// (OutputFile.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::files {

// "'PATH': why", the path quoted as Text.h shows it.
std::string Named(const std::string& path, const std::string& why);

// What a file mode is, for messages: "a folder", "a FIFO", ...
std::string KindOf(mode_t mode);

// The reason an operation on a path failed with `error` (errno), for people:
// "no such file or folder", "permission denied", "a loop of symbolic links"...
std::string ReasonOf(int error);

// Why `path` cannot be examined after stat/open failed with `error`: as
// ReasonOf, but a symbolic link to nothing is named as such.
std::string ReasonFor(const std::string& path, int error);

// An open regular file, closed when it goes.
class InputFile {
 public:
  InputFile() = default;
  InputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  InputFile& operator=(InputFile&& other) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }
  int Release() { return std::exchange(fd_, -1); }
  // Reads count bytes at offset; false (errno set, 0 if the file ended) if fewer.
  bool ReadAt(uint64_t offset, void* buffer, size_t count) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Opens the regular file `path` of at most maxBytes. On refusal returns
// nothing and sets `error` to why (Named puts the path before it).
std::optional<InputFile> OpenInputFile(const std::string& path, uint64_t maxBytes, std::string& error);

// The whole content of the regular file `path` of at most maxBytes; on
// refusal nothing, with `error` as for OpenInputFile.
std::optional<std::string> ReadInputFile(const std::string& path, uint64_t maxBytes, std::string& error);
std::optional<std::vector<uint8_t>> ReadInputBytes(const std::string& path, uint64_t maxBytes, std::string& error);

// Whether `path` names a folder (after links) that can be listed; "" if so,
// else why.
std::string CheckInputFolder(const std::string& path);

}  // namespace korvel::files
