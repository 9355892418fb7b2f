#include "Input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "OutputFile.h"
#include "System.h"
#include "Text.h"

namespace korvel::files {
namespace {

std::string SizeRefusal(uint64_t size, uint64_t maxBytes) {
  return std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) + " allowed";
}

}  // namespace

std::string Named(const std::string& path, const std::string& why) { return Quoted(path) + ": " + why; }

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a file";
  return "not a file";
}

std::string ReasonOf(int error) {
  switch (error) {
    case ENOENT: return "no such file or folder";
    case EACCES:
    case EPERM: return "permission denied";
    case ELOOP: return "a loop of symbolic links (or too many in a row)";
    case ENAMETOOLONG: return "the name is too long";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "is a folder";
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "a read-only file system";
    case EIO: return "an input/output error";
    case EFBIG: return "the file would be too large";
    case EPIPE: return "the reader has gone (broken pipe)";
    default: break;
  }
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ReasonFor(const std::string& path, int error) {
  struct stat link {};
  if (error == ENOENT && sys::Lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    return "a symbolic link to nothing";
  return ReasonOf(error);
}

InputFile::~InputFile() {
  if (fd_ >= 0) sys::Close(fd_);
}

bool InputFile::ReadAt(uint64_t offset, void* buffer, size_t count) const {
  auto* at = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t n = sys::Pread(fd_, at, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<InputFile> OpenInputFile(const std::string& path, uint64_t maxBytes, std::string& error) {
  if (path.empty()) {
    error = "no file named (an empty path)";
    return std::nullopt;
  }
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) {
    error = (ReasonFor(path, errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = ("is " + KindOf(st.st_mode) + ", not a file");
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    error = SizeRefusal(static_cast<uint64_t>(st.st_size), maxBytes);
    return std::nullopt;
  }
  const int fd = sys::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = (ReasonFor(path, errno));
    return std::nullopt;
  }
  InputFile file(fd, 0);
  if (sys::Fstat(fd, &st) != 0) {
    error = (ReasonOf(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = ("is " + KindOf(st.st_mode) + ", not a file");
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > maxBytes) {
    error = SizeRefusal(size, maxBytes);
    return std::nullopt;
  }
  NoteInput(st.st_dev, st.st_ino);
  // Noted first, so that CheckRunFiles names the clash for the caller too.
  if (const std::string output = OutputNaming(st.st_dev, st.st_ino); !output.empty()) {
    error = "is the output " + Quoted(output) + " of this run; nothing run";
    return std::nullopt;
  }
  return InputFile(file.Release(), size);
}

namespace {

template <typename Bytes>
std::optional<Bytes> ReadWhole(const std::string& path, uint64_t maxBytes, std::string& error) {
  std::optional<InputFile> file = OpenInputFile(path, maxBytes, error);
  if (!file) return std::nullopt;
  Bytes bytes(static_cast<size_t>(file->Size()), 0);
  if (!file->ReadAt(0, bytes.data(), bytes.size())) {
    error = errno != 0 ? ReasonOf(errno) : "it became shorter while it was read";
    return std::nullopt;
  }
  // One byte more must meet the end, not more data and not an error.
  char extra = 0;
  if (file->ReadAt(bytes.size(), &extra, 1)) {
    error = "it grew while it was read";
    return std::nullopt;
  }
  if (errno != 0) {
    error = ReasonOf(errno);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<std::string> ReadInputFile(const std::string& path, uint64_t maxBytes, std::string& error) {
  return ReadWhole<std::string>(path, maxBytes, error);
}

std::optional<std::vector<uint8_t>> ReadInputBytes(const std::string& path, uint64_t maxBytes, std::string& error) {
  return ReadWhole<std::vector<uint8_t>>(path, maxBytes, error);
}

std::string CheckInputFolder(const std::string& path) {
  if (path.empty()) return "no folder named (an empty path)";
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) != 0) return (ReasonFor(path, errno));
  if (!S_ISDIR(st.st_mode)) return ("is " + KindOf(st.st_mode) + ", not a folder");
  if (sys::Access(path.c_str(), R_OK | X_OK) != 0) return (ReasonOf(errno));
  return {};
}

}  // namespace korvel::files
