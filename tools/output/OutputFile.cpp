#include "OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvel::output {
namespace {

namespace fs = std::filesystem;

WriteResult Failed(const fs::path& path, const std::string& why) {
  return {WriteStatus::Failed, "'" + path.string() + "': " + why};
}

std::string Errno(int error) { return std::strerror(error); }

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Writes all of content to fd; false with errno set on failure.
bool WriteAll(int fd, std::string_view content) {
  const char* at = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Whether the regular file open as fd, of `size` bytes, holds exactly content.
bool Holds(int fd, off_t size, std::string_view content) {
  if (size < 0 || static_cast<uint64_t>(size) != content.size()) return false;
  std::vector<char> buffer(64 * 1024);
  size_t at = 0;
  while (at < content.size()) {
    const ssize_t n = read(fd, buffer.data(), std::min(buffer.size(), content.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer.data(), content.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  char extra = 0;
  return read(fd, &extra, 1) == 0;  // nothing beyond it
}

// Writes into an existing character device or FIFO without replacing it. A
// reader that goes away gives an error, not SIGPIPE.
WriteResult WriteInPlace(const fs::path& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) return Failed(path, "a FIFO that no process reads; nothing written");
    return Failed(path, "cannot be opened for writing: " + Errno(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    close(fd);
    return Failed(path, "changed while it was opened; nothing written");
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    return Failed(path, Errno(error));
  }

  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const bool ok = WriteAll(fd, content);
  const int error = errno;
  if (!ok && error == EPIPE) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const bool closed = close(fd) == 0;
  if (!ok) return Failed(path, "write failed: " + Errno(error));
  if (!closed) return Failed(path, "write failed: " + Errno(errno));
  return {WriteStatus::Written, {}};
}

mode_t CreationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Writes a temporary file beside target and renames it onto target. With
// `existing` the target is a regular file to replace; without, a new path,
// which is not replaced should something appear there meanwhile.
WriteResult WriteAndRename(const fs::path& target, std::string_view content, const struct stat* existing) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Failed(target, "cannot create a temporary file in '" + folder.string() + "': " + Errno(errno));

  auto give_up = [&](const std::string& why) {
    unlink(temp.c_str());
    return Failed(target, why);
  };
  if (existing != nullptr) {
    // Keep the replaced file's owner (where allowed) and permission bits.
    if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Not the owner's to give: the file becomes the writer's, as a new one would.
    }
    if (fchmod(fd, existing->st_mode & 07777) != 0) {
      const int error = errno;
      close(fd);
      return give_up("cannot set the permissions of the new file: " + Errno(error));
    }
  } else if (fchmod(fd, CreationMode()) != 0) {
    const int error = errno;
    close(fd);
    return give_up("cannot set the permissions of the new file: " + Errno(error));
  }
  if (!WriteAll(fd, content) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    return give_up("write failed: " + Errno(error));
  }
  if (close(fd) != 0) return give_up("write failed: " + Errno(errno));

  if (existing != nullptr) {
    if (rename(temp.c_str(), target.c_str()) != 0) return give_up("cannot be replaced: " + Errno(errno));
    return {WriteStatus::Written, {}};
  }
  // A new path: renamed only if nothing is there; where the file system has
  // no such rename, a hard link serves, which never replaces either.
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return {WriteStatus::Written, {}};
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    if (link(temp.c_str(), target.c_str()) == 0) {
      unlink(temp.c_str());
      return {WriteStatus::Written, {}};
    }
    error = errno;
  }
  if (error == EEXIST) return give_up("appeared while it was written; left as it is");
  return give_up("cannot be created: " + Errno(error));
}

// What is at an output path now: nothing, or the file it names (through a
// symbolic link to a regular file, that file) and its kind.
struct Existing {
  bool Exists = false;
  fs::path Target;
  struct stat St {};
};

// The refusals that do not depend on the content: a path that cannot be
// examined, a link to nothing, a folder, a block device, a socket.
WriteResult Examine(const fs::path& path, Existing& found) {
  if (path.empty()) return {WriteStatus::Failed, "no output file named"};
  found = Existing{};
  found.Target = path;
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return Failed(path, "cannot be examined: " + Errno(errno));
    return {WriteStatus::Written, {}};
  }
  found.Exists = true;
  found.St = link;
  if (S_ISLNK(link.st_mode)) {
    if (stat(path.c_str(), &found.St) != 0) return Failed(path, "a symbolic link to nothing; nothing written");
    if (S_ISREG(found.St.st_mode)) {
      std::error_code ec;
      found.Target = fs::canonical(path, ec);
      if (ec) return Failed(path, "cannot be resolved: " + ec.message());
    }
  }
  const mode_t mode = found.St.st_mode;
  if (!S_ISREG(mode) && !S_ISCHR(mode) && !S_ISFIFO(mode))
    return Failed(path, std::string("is ") + KindOf(mode) + "; nothing written");
  return {WriteStatus::Written, {}};
}

}  // namespace

WriteResult CheckOutputFile(const fs::path& path) {
  Existing found;
  return Examine(path, found);
}

WriteResult WriteOutputFile(const fs::path& path, std::string_view content, const WriteOptions& options) {
  Existing found;
  if (WriteResult refused = Examine(path, found); !refused.Ok()) return refused;
  if (!found.Exists) {
    if (options.CreateFolders && path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return Failed(path.parent_path(), "cannot be created: " + ec.message());
    }
    return WriteAndRename(path, content, nullptr);
  }
  const fs::path& target = found.Target;
  const struct stat& st = found.St;

  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return WriteInPlace(path, content);

  if (options.IfChanged) {
    const int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat now {};
      const bool same = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && Holds(fd, now.st_size, content);
      close(fd);
      if (same) return {WriteStatus::Unchanged, {}};
    }
  }
  return WriteAndRename(target, content, &st);
}

}  // namespace korvel::output
