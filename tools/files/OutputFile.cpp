#include "OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Input.h"
#include "System.h"
#include "Text.h"

namespace korvel::files {
namespace {

namespace fs = std::filesystem;

WriteResult Failed(const fs::path& path, const std::string& why, int exit = kExitOutput) {
  return {WriteStatus::Failed, Quoted(path.string()) + ": " + why, exit};
}

const WriteResult kFine{WriteStatus::Written, {}, kExitOk};

// ---------------------------------------------------------------------------
// The run's files.

using FileId = std::pair<dev_t, ino_t>;

struct RunFiles {
  std::set<FileId> Inputs;
  std::vector<std::string> InputPaths;   // named on the command line
  std::vector<std::string> OutputPaths;  // named on the command line
};

RunFiles& TheRun() {
  static RunFiles run;
  return run;
}

bool IsInput(const struct stat& st) { return TheRun().Inputs.count({st.st_dev, st.st_ino}) != 0; }

// What a path names, for comparing outputs with inputs and each other: an
// existing file by device and inode (after links); a new one by its folder's
// device and inode and its name in it; one whose folder does not exist yet by
// its absolute, normalised path.
struct Identity {
  bool Exists = false;
  FileId Id{};
  std::string Name;

  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const std::string& path) {
  Identity id;
  struct stat st {};
  if (sys::Stat(path.c_str(), &st) == 0) {
    id.Exists = true;
    id.Id = {st.st_dev, st.st_ino};
    return id;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  const fs::path folder = absolute.parent_path();
  if (!ec && sys::Stat(folder.c_str(), &st) == 0) {
    id.Id = {st.st_dev, st.st_ino};
    id.Name = absolute.filename().string();
  } else {
    id.Name = absolute.string();
  }
  return id;
}

// ---------------------------------------------------------------------------
// Writing.

// Writes all of content to fd; false with errno set on failure.
bool WriteAll(int fd, std::string_view content) {
  const char* at = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = sys::Write(fd, at, left);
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
    const ssize_t n = sys::Read(fd, buffer.data(), std::min(buffer.size(), content.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer.data(), content.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  char extra = 0;
  return sys::Read(fd, &extra, 1) == 0;  // nothing beyond it
}

// WriteAll with SIGPIPE and SIGXFSZ held back: a reader that has gone or the
// limit on a file's size (ulimit -f) is an error (EPIPE, EFBIG) that the
// caller reports, not the end of the program; the signal it raised is taken.
bool WriteHeld(int fd, std::string_view content) {
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &held, &old);
  const bool ok = WriteAll(fd, content);
  const int error = errno;
  if (!ok && (error == EPIPE || error == EFBIG)) {
    const timespec now{0, 0};
    while (sigtimedwait(&held, nullptr, &now) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return ok;
}

// Writes into an existing character device or FIFO without replacing it.
WriteResult WriteInPlace(const fs::path& path, std::string_view content) {
  const int fd = sys::Open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) return Failed(path, "a FIFO that no process reads; nothing written");
    return Failed(path, "cannot be opened for writing: " + ReasonOf(errno));
  }
  struct stat st {};
  if (sys::Fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    sys::Close(fd);
    return Failed(path, "changed while it was opened; nothing written");
  }
  const int flags = sys::GetFlags(fd);
  if (flags < 0 || sys::SetFlags(fd, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    sys::Close(fd);
    return Failed(path, ReasonOf(error));
  }

  const bool ok = WriteHeld(fd, content);
  const int error = errno;
  const bool closed = sys::Close(fd) == 0;
  if (!ok) return Failed(path, "write failed: " + ReasonOf(error));
  if (!closed) return Failed(path, "write failed: " + ReasonOf(errno));
  return kFine;
}

mode_t CreationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

fs::path FolderOf(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// A temporary file beside target holding content, with the permission bits
// of `existing` (the file it will replace) or of a new file. Sets temp.
WriteResult WriteTemporary(const fs::path& target, std::string_view content, const struct stat* existing,
                           std::string& temp) {
  const fs::path folder = FolderOf(target);
  temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = sys::MakeTemporary(temp.data());
  if (fd < 0) {
    const int error = errno;
    temp.clear();
    return Failed(target, "cannot create a temporary file in " + Quoted(folder.string()) + ": " + ReasonOf(error));
  }
  auto give_up = [&](const std::string& why) {
    sys::Unlink(temp.c_str());
    temp.clear();
    return Failed(target, why);
  };
  if (existing != nullptr) {
    // Keep the replaced file's owner (where allowed) and permission bits.
    if (sys::Fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Not the owner's to give: the file becomes the writer's, as a new one would.
    }
  }
  if (sys::Fchmod(fd, existing != nullptr ? (existing->st_mode & 07777) : CreationMode()) != 0) {
    const int error = errno;
    sys::Close(fd);
    return give_up("cannot set the permissions of the new file: " + ReasonOf(error));
  }
  if (!WriteHeld(fd, content) || sys::Fsync(fd) != 0) {
    const int error = errno;
    sys::Close(fd);
    return give_up("write failed: " + ReasonOf(error));
  }
  if (sys::Close(fd) != 0) return give_up("write failed: " + ReasonOf(errno));
  return kFine;
}

// Moves the temporary file onto target: over it when it is an existing file
// to replace, else only if nothing is there (where the file system has no
// such rename, a hard link serves, which never replaces either). On failure
// the temporary file stays for the caller to remove.
WriteResult MoveIntoPlace(const std::string& temp, const fs::path& target, bool replace) {
  if (replace) {
    if (sys::Rename(temp.c_str(), target.c_str()) != 0) return Failed(target, "cannot be replaced: " + ReasonOf(errno));
    return kFine;
  }
  if (sys::RenameNoReplace(temp.c_str(), target.c_str()) == 0) return kFine;
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    if (sys::Link(temp.c_str(), target.c_str()) == 0) {
      sys::Unlink(temp.c_str());
      return kFine;
    }
    error = errno;
  }
  if (error == EEXIST) return Failed(target, "appeared while it was written; left as it is");
  return Failed(target, "cannot be created: " + ReasonOf(error));
}

WriteResult WriteAndRename(const fs::path& target, std::string_view content, const struct stat* existing) {
  std::string temp;
  if (WriteResult r = WriteTemporary(target, content, existing, temp); !r.Ok()) return r;
  WriteResult moved = MoveIntoPlace(temp, target, existing != nullptr);
  if (!moved.Ok()) sys::Unlink(temp.c_str());
  return moved;
}

// The folders that this run created, innermost first.
void RemoveFolders(const std::vector<fs::path>& created) {
  for (auto folder = created.rbegin(); folder != created.rend(); ++folder) sys::RemoveFolder(folder->c_str());
}

// Creates the missing folders of `folder`, outermost first, noting each in
// `created` so that they can be removed if the file is not written after
// all; on failure removes those it made.
WriteResult CreateFolders(const fs::path& folder, std::vector<fs::path>& created) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (sys::Stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Failed(at, "cannot be examined: " + ReasonOf(errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (sys::Mkdir(at->c_str(), 0777) == 0) {
      created.push_back(*at);
    } else if (errno != EEXIST) {
      const int error = errno;
      RemoveFolders(created);
      created.clear();
      return Failed(*at, "cannot be created: " + ReasonOf(error));
    }
  }
  return kFine;
}

// What is at an output path now: nothing, or the file it names (through a
// symbolic link to a regular file, that file) and its kind.
struct Existing {
  bool Exists = false;
  fs::path Target;
  struct stat St {};
};

// The refusals that do not depend on the content: a path that cannot be
// examined, a link to nothing, a folder, a block device, a socket, an input.
WriteResult Examine(const fs::path& path, Existing& found, bool replacesInput = false) {
  if (path.empty()) return {WriteStatus::Failed, "no output file named (an empty path)", kExitUsage};
  found = Existing{};
  found.Target = path;
  struct stat link {};
  if (sys::Lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return Failed(path, "cannot be examined: " + ReasonOf(errno));
    return kFine;
  }
  found.Exists = true;
  found.St = link;
  if (S_ISLNK(link.st_mode)) {
    if (sys::Stat(path.c_str(), &found.St) != 0) {
      const int error = errno;
      if (error == ENOENT) return Failed(path, "a symbolic link to nothing; nothing written");
      return Failed(path, "cannot be examined: " + ReasonOf(error));
    }
    if (S_ISREG(found.St.st_mode)) {
      std::error_code ec;
      found.Target = fs::canonical(path, ec);
      if (ec) return Failed(path, "cannot be resolved: " + ec.message());
    }
  }
  const mode_t mode = found.St.st_mode;
  if (!S_ISREG(mode) && !S_ISCHR(mode) && !S_ISFIFO(mode))
    return Failed(path, "is " + KindOf(mode) + "; nothing written");
  if (IsInput(found.St) && !replacesInput) return Failed(path, "is an input of this run; left as it is", kExitUsage);
  return kFine;
}

}  // namespace

std::string CheckOutputFolder(const std::string& path) {
  struct stat st {};
  if (sys::Lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : ReasonOf(errno);
  return CheckInputFolder(path);
}

WriteResult CheckOutputFile(const fs::path& path) {
  Existing found;
  if (WriteResult refused = Examine(path, found); !refused.Ok()) return refused;
  if (found.Exists && !S_ISREG(found.St.st_mode)) return kFine;  // a device or FIFO takes the bytes in place
  // A file is written beside its target and renamed onto it: the folder must take it.
  const fs::path folder = FolderOf(found.Target);
  if (sys::Access(folder.c_str(), W_OK | X_OK) != 0)
    return Failed(found.Target, "cannot be written in " + Quoted(folder.string()) + ": " + ReasonOf(errno));
  return kFine;
}

WriteResult WriteOutputFile(const fs::path& path, std::string_view content, const WriteOptions& options) {
  Existing found;
  if (WriteResult refused = Examine(path, found, options.ReplacesInput); !refused.Ok()) return refused;
  if (!found.Exists) {
    std::vector<fs::path> created;
    if (options.CreateFolders && path.has_parent_path())
      if (WriteResult r = CreateFolders(path.parent_path(), created); !r.Ok()) return r;
    WriteResult written = WriteAndRename(path, content, nullptr);
    if (!written.Ok()) RemoveFolders(created);
    return written;
  }
  const fs::path& target = found.Target;
  const struct stat& st = found.St;

  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return WriteInPlace(path, content);

  if (options.IfChanged) {
    const int fd = sys::Open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat now {};
      const bool same = sys::Fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && Holds(fd, now.st_size, content);
      sys::Close(fd);
      if (same) return {WriteStatus::Unchanged, {}, kExitOk};
    }
  }
  return WriteAndRename(target, content, &st);
}

WriteResult WriteOutputGroup(const std::vector<OutputItem>& items, const WriteOptions& options) {
  struct Planned {
    fs::path Target;
    bool Replace = false;
    bool InPlace = false;  // a device or FIFO, written into
    struct stat St {};
    std::string Temp;    // the new content, until it is moved into place
    std::string Backup;  // a second name of the replaced file, until the group is in place
    bool Placed = false;
  };
  std::vector<Planned> plan;
  std::vector<Identity> seen;
  for (const OutputItem& item : items) {
    Existing found;
    if (WriteResult refused = Examine(item.Path, found); !refused.Ok()) return refused;
    const Identity id = IdentityOf(item.Path.string());
    if (std::find(seen.begin(), seen.end(), id) != seen.end())
      return Failed(item.Path, "named twice among the files written together; nothing written", kExitUsage);
    seen.push_back(id);
    plan.push_back({found.Target, found.Exists && S_ISREG(found.St.st_mode),
                    found.Exists && !S_ISREG(found.St.st_mode), found.St, {}, {}, false});
  }

  std::vector<fs::path> created;  // folders made for the group, removed again if it fails
  auto clean_up = [&] {
    for (Planned& p : plan) {
      if (!p.Temp.empty()) sys::Unlink(p.Temp.c_str());
      if (!p.Backup.empty()) sys::Unlink(p.Backup.c_str());
    }
  };
  auto undo = [&](WriteResult why) {
    for (Planned& p : plan) {
      if (!p.Placed) continue;
      if (p.Replace) {
        if (sys::Rename(p.Backup.c_str(), p.Target.c_str()) == 0) p.Backup.clear();
      } else {
        sys::Unlink(p.Target.c_str());  // this run created it
      }
    }
    clean_up();
    RemoveFolders(created);
    why.Error += "; nothing written";
    return why;
  };

  if (options.CreateFolders)
    for (const Planned& p : plan)
      if (!p.Replace && !p.InPlace && p.Target.has_parent_path())
        if (WriteResult r = CreateFolders(p.Target.parent_path(), created); !r.Ok()) return undo(r);

  for (size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    if (p.InPlace) continue;
    if (WriteResult r = WriteTemporary(p.Target, items[i].Content, p.Replace ? &p.St : nullptr, p.Temp); !r.Ok())
      return undo(r);
    if (p.Replace) {
      // A second name for the file to be replaced, to put it back if a later
      // file of the group cannot be placed.
      p.Backup = (FolderOf(p.Target) / ("." + p.Target.filename().string() + ".old.XXXXXX")).string();
      const int fd = sys::MakeTemporary(p.Backup.data());
      if (fd < 0) {
        const int error = errno;
        p.Backup.clear();
        return undo(Failed(p.Target, "cannot keep the file it replaces: " + ReasonOf(error)));
      }
      sys::Close(fd);
      // The file moves onto the name just made, and comes back as a second
      // name: if it did not move, the empty file made is removed (clean_up).
      if (sys::Rename(p.Target.c_str(), p.Backup.c_str()) != 0)
        return undo(Failed(p.Target, "cannot keep the file it replaces: " + ReasonOf(errno)));
      if (sys::Link(p.Backup.c_str(), p.Target.c_str()) != 0) {
        const int error = errno;
        if (sys::Rename(p.Backup.c_str(), p.Target.c_str()) == 0) p.Backup.clear();
        return undo(Failed(p.Target, "cannot keep the file it replaces: " + ReasonOf(error)));
      }
    }
  }
  // Devices and FIFOs take their bytes before any file is put in place:
  // what they took cannot be taken back, but a failure still leaves every
  // file as it was.
  for (size_t i = 0; i < plan.size(); ++i)
    if (plan[i].InPlace)
      if (WriteResult r = WriteInPlace(items[i].Path, items[i].Content); !r.Ok()) return undo(r);
  for (Planned& p : plan) {
    if (p.InPlace) continue;
    if (WriteResult r = MoveIntoPlace(p.Temp, p.Target, p.Replace); !r.Ok()) return undo(r);
    p.Temp.clear();
    p.Placed = true;
  }
  // The group is in place; a second name that stays is said, not left silently.
  WriteResult result = kFine;
  for (const Planned& p : plan)
    if (!p.Backup.empty() && sys::Unlink(p.Backup.c_str()) != 0 && result.Ok())
      result = Failed(p.Backup, "written, but this second name of the file it replaced cannot be removed: " +
                                    ReasonOf(errno));
  return result;
}

void NoteInput(dev_t device, ino_t inode) { TheRun().Inputs.insert({device, inode}); }

void NoteInputPath(const std::string& path) { TheRun().InputPaths.push_back(path); }

void NoteOutputPath(const std::string& path) { TheRun().OutputPaths.push_back(path); }

std::string OutputNaming(dev_t device, ino_t inode) {
  for (const std::string& path : TheRun().OutputPaths) {
    const Identity id = IdentityOf(path);
    if (id.Exists && id.Id == FileId{device, inode}) return path;
  }
  return {};
}

std::string CheckRunFiles() {
  const RunFiles& run = TheRun();
  std::vector<std::pair<std::string, Identity>> inputs;
  for (const std::string& path : run.InputPaths) {
    const Identity id = IdentityOf(path);
    if (id.Exists) inputs.emplace_back(path, id);
  }
  std::vector<std::pair<std::string, Identity>> outputs;
  for (const std::string& path : run.OutputPaths) {
    const Identity id = IdentityOf(path);
    for (const auto& [input, inputId] : inputs)
      if (inputId == id)
        return "the output " + Quoted(path) + " is the input " + Quoted(input) + "; nothing run";
    if (id.Exists && TheRun().Inputs.count(id.Id) != 0)
      return "the output " + Quoted(path) + " is an input of this run; nothing run";
    for (const auto& [other, otherId] : outputs)
      if (otherId == id)
        return "the outputs " + Quoted(other) + " and " + Quoted(path) + " are the same file; nothing run";
    outputs.emplace_back(path, id);
  }
  return {};
}

int FinishStdout(std::string_view program, int status) {
  errno = 0;
  std::cout.flush();
  const bool streamOk = !std::cout.fail();
  int error = errno;
  const bool flushed = sys::Flush(stdout) == 0;
  if (!flushed && error == 0) error = errno;
  const bool hadError = !flushed || ferror(stdout) != 0;
  errno = 0;
  const bool closed = sys::CloseStream(stdout) == 0;
  if (!closed && error == 0) error = errno;
  if (streamOk && !hadError && closed) return status;
  std::cerr << program << ": cannot write to standard output" << (error != 0 ? ": " + ReasonOf(error) : "")
            << "\n";
  return kExitOutput;
}

}  // namespace korvel::files
