#include "Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "Input.h"
#include "Text.h"

namespace korvel::files {
namespace {

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};
using SharedFd = std::shared_ptr<Fd>;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string Refused(std::string_view phonePath, const std::string& why) {
  return Quoted(phonePath) + " in the phone's store: " + why;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "\\" + parts[i];
  return path.empty() ? "\\" : path;
}

// The entry of folder `dir` that is `name` in any case: 1 and its name as
// stored, 0 if there is none, -1 (error set) if the folder cannot be read or
// holds two such entries.
int FindEntry(int dir, const std::string& name, std::string_view phonePath, std::string& actual,
              std::string& error) {
  const int copy = dup(dir);
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    const int why = errno;
    if (copy >= 0) close(copy);
    error = Refused(phonePath, "its folder cannot be read: " + ReasonOf(why));
    return -1;
  }
  rewinddir(listing);
  int found = 0;
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view candidate = entry->d_name;
    if (!SameName(candidate, name)) continue;
    if (++found > 1) {
      // The message before the listing goes: the entry's name lives in it.
      error = Refused(phonePath, "two entries differ only in case ('" + Utf8(actual) + "' and '" +
                                     Utf8(candidate) + "'), which the phone cannot tell apart");
      closedir(listing);
      return -1;
    }
    actual = std::string(candidate);
  }
  const int why = errno;
  closedir(listing);
  if (why != 0) {
    error = Refused(phonePath, "its folder cannot be read: " + ReasonOf(why));
    return -1;
  }
  return found;
}

// Why the entry `st` may not stand on the way or at the end, "" if it may.
std::string CheckKind(const struct stat& st, bool last) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link, which may lead out of the store";
  if (S_ISDIR(st.st_mode)) return "";
  if (!S_ISREG(st.st_mode)) return "is " + KindOf(st.st_mode);
  if (!last) return "a file where a folder is needed";
  if (st.st_nlink > 1) return "a file with other names (a hard link), which may be a file outside the store";
  return "";
}

// The walk to a path's folder: the descriptor of the deepest existing folder
// on the way and how many of the folder parts exist (their names as stored).
struct Walked {
  SharedFd Folder;
  size_t Existing = 0;
  std::vector<std::string> Parts;  // the path's parts, the existing ones as stored
};

std::optional<Walked> WalkFolders(int root, std::vector<std::string> parts, std::string_view phonePath,
                                  std::string& error) {
  Walked walked;
  walked.Folder = std::make_shared<Fd>(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (walked.Folder->Get() < 0) {
    error = Refused(phonePath, ReasonOf(errno));
    return std::nullopt;
  }
  const size_t folders = parts.empty() ? 0 : parts.size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    std::string actual;
    const int found = FindEntry(walked.Folder->Get(), parts[i], Join(parts, i + 1), actual, error);
    if (found < 0) return std::nullopt;
    if (found == 0) break;
    struct stat st {};
    if (fstatat(walked.Folder->Get(), actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = Refused(Join(parts, i + 1), ReasonOf(errno));
      return std::nullopt;
    }
    if (std::string why = CheckKind(st, false); !why.empty()) {
      parts[i] = actual;
      error = Refused(Join(parts, i + 1), why);
      return std::nullopt;
    }
    const int next = openat(walked.Folder->Get(), actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      error = Refused(Join(parts, i + 1), "cannot be opened: " + ReasonOf(errno));
      return std::nullopt;
    }
    walked.Folder = std::make_shared<Fd>(next);
    parts[i] = actual;
    walked.Existing = i + 1;
  }
  walked.Parts = std::move(parts);
  return walked;
}

// The last part of a walked path: what it is, its stored name in parts.
struct Last {
  Store::Kind What = Store::Kind::Missing;
  struct stat St {};
};

std::optional<Last> LookLast(Walked& walked, std::string_view phonePath, std::string& error) {
  Last last;
  if (walked.Parts.empty()) {
    last.What = Store::Kind::Folder;
    return last;
  }
  if (walked.Existing + 1 < walked.Parts.size()) return last;  // a folder on the way is missing
  std::string actual;
  const int found = FindEntry(walked.Folder->Get(), walked.Parts.back(), phonePath, actual, error);
  if (found < 0) return std::nullopt;
  if (found == 0) return last;
  walked.Parts.back() = actual;
  if (fstatat(walked.Folder->Get(), actual.c_str(), &last.St, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Refused(Join(walked.Parts, walked.Parts.size()), ReasonOf(errno));
    return std::nullopt;
  }
  if (std::string why = CheckKind(last.St, true); !why.empty()) {
    error = Refused(Join(walked.Parts, walked.Parts.size()), why);
    return std::nullopt;
  }
  last.What = S_ISDIR(last.St.st_mode) ? Store::Kind::Folder : Store::Kind::File;
  return last;
}

// A path walked to its end: its folder and what its last part is.
struct Located {
  Walked Way;
  Last End;
};

// With `want`, anything else there is refused.
std::optional<Located> Locate(int root, std::string_view path, std::string& error,
                              std::optional<Store::Kind> want = std::nullopt) {
  const auto parts = PhonePathParts(path, error);
  if (!parts) return std::nullopt;
  auto walked = WalkFolders(root, *parts, path, error);
  if (!walked) return std::nullopt;
  const auto last = LookLast(*walked, path, error);
  if (!last) return std::nullopt;
  if (want && last->What != *want) {
    const bool file = *want == Store::Kind::File;
    error = Refused(path, last->What == Store::Kind::Missing ? (file ? "no such file" : "no such folder")
                          : (file ? "a folder, not a file" : "a file, not a folder"));
    return std::nullopt;
  }
  return Located{std::move(*walked), *last};
}

std::string TemporaryName(const std::string& what) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string name = ".kvl-" + what + "-";
  uint64_t value = random();
  for (int i = 0; i < 12; ++i, value >>= 4) name.push_back(digits[value & 15]);
  return name;
}

// Writes content to a new temporary file in dir; its name, or nothing with error set.
std::optional<std::string> WriteTemporary(int dir, std::string_view content, mode_t mode, std::string& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TemporaryName("new");
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = "cannot create a file: " + ReasonOf(errno);
      return std::nullopt;
    }
    const char* at = content.data();
    size_t left = content.size();
    bool ok = true;
    while (ok && left > 0) {
      const ssize_t n = write(fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else at += n, left -= static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    const int why = errno;
    if (close(fd) != 0 && ok) ok = false;
    if (!ok) {
      unlinkat(dir, name.c_str(), 0);
      error = "write failed: " + ReasonOf(why != 0 ? why : errno);
      return std::nullopt;
    }
    return name;
  }
  error = "cannot create a temporary file";
  return std::nullopt;
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

std::string CheckPhoneName(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (!IsUtf8(name)) return "a name that is not valid text (UTF-8)";
  size_t characters = 0;
  for (const char c : name) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a name holding a control character";
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      return std::string("a name holding '") + c + "', which the phone does not take in names";
  }
  if (name == "." || name == "..") return "'" + std::string(name) + "', which is not a name on the phone";
  if (name.back() == ' ' || name.back() == '.') return "a name ending in a blank or a dot";
  if (characters > 255) return "a name longer than 255 characters";
  return "";
}

std::optional<std::vector<std::string>> PhonePathParts(std::string_view path, std::string& error) {
  if (path.empty() || path.front() != '\\') {
    error = Quoted(path) + ": not a phone path (one begins with \\)";
    return std::nullopt;
  }
  size_t characters = 0;
  for (const char c : path)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters > kMaxPhonePath) {
    error = Quoted(path.substr(0, 40)) + "...: longer than the phone's " + std::to_string(kMaxPhonePath) +
            " characters (MAX_PATH)";
    return std::nullopt;
  }
  std::vector<std::string> parts;
  if (path.size() == 1) return parts;
  size_t start = 1;
  for (;;) {
    const size_t end = path.find('\\', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (std::string why = CheckPhoneName(part); !why.empty()) {
      error = Quoted(path) + ": " + why;
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<Store> Store::Open(const std::string& folder, bool create, std::string& error) {
  bool created = false;
  if (create && mkdir(folder.c_str(), 0777) == 0) created = true;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int why = errno;
    if (why == ENOTDIR) {
      struct stat st {};
      error = Named(folder, stat(folder.c_str(), &st) == 0 ? "is " + KindOf(st.st_mode) + ", not a folder"
                                                            : "not a folder");
    } else {
      error = Named(folder, ReasonFor(folder, why));
    }
    return std::nullopt;
  }
  return Store(fd, folder, created);
}

Store::Store(Store&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      created_(other.created_),
      createdFolders_(std::move(other.createdFolders_)) {}

void Store::RemoveIfCreatedAndEmpty() {
  if (created_ && rmdir(folder_.c_str()) == 0) created_ = false;
}

Store::~Store() {
  if (fd_ >= 0) close(fd_);
}

std::optional<Store::Entry> Store::Look(std::string_view path, std::string& error) const {
  const auto located = Locate(fd_, path, error);
  if (!located) return std::nullopt;
  const Walked* walked = &located->Way;
  const Last* last = &located->End;
  Entry entry;
  entry.What = last->What;
  entry.Name = Join(walked->Parts, walked->Parts.size());
  if (entry.What == Kind::File) entry.Size = static_cast<uint64_t>(last->St.st_size);
  return entry;
}

std::optional<std::string> Store::Read(std::string_view path, uint64_t maxBytes, std::string& error) const {
  const auto located = Locate(fd_, path, error, Kind::File);
  if (!located) return std::nullopt;
  const Walked* walked = &located->Way;
  const int fd = openat(walked->Folder->Get(), walked->Parts.back().c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = Refused(path, "cannot be opened: " + ReasonOf(errno));
    return std::nullopt;
  }
  Fd open{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    error = Refused(path, "changed while it was opened");
    return std::nullopt;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    error = Refused(path, "larger than " + std::to_string(maxBytes) + " bytes");
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t at = 0;
  while (at < content.size()) {
    const ssize_t n = read(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = Refused(path, n == 0 ? "shrank while it was read" : "cannot be read: " + ReasonOf(errno));
      return std::nullopt;
    }
    at += static_cast<size_t>(n);
  }
  return content;
}

std::optional<std::vector<std::string>> Store::List(std::string_view path, std::string& error,
                                                    size_t maxEntries) const {
  const auto located = Locate(fd_, path, error, Kind::Folder);
  if (!located) return std::nullopt;
  const Walked* walked = &located->Way;
  SharedFd folder = walked->Folder;
  if (!walked->Parts.empty()) {
    folder = std::make_shared<Fd>(openat(walked->Folder->Get(), walked->Parts.back().c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder->Get() < 0) {
      error = Refused(path, "cannot be opened: " + ReasonOf(errno));
      return std::nullopt;
    }
  }
  const int copy = dup(folder->Get());
  DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) close(copy);
    error = Refused(path, "cannot be read: " + ReasonOf(errno));
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == maxEntries) {
      closedir(listing);
      error = Refused(path, "a folder of more than " + std::to_string(maxEntries) + " entries");
      return std::nullopt;
    }
    names.emplace_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Store::Apply(const std::vector<Change>& changes) {
  // Every name checked before anything is touched.
  std::set<std::string> named;
  for (const Change& change : changes) {
    std::string error;
    const auto entry = Look(change.Path, error);
    if (!entry) return error + "; nothing changed";
    std::string key;
    for (const char c : entry->Name) key.push_back(Lower(c));
    if (!named.insert(key).second) return Quoted(change.Path) + ": named twice among the changes; nothing changed";
    if (change.What == Change::Write && entry->What == Kind::Folder)
      return Refused(change.Path, "a folder where a file is to be written; nothing changed");
    if (change.What == Change::Write && entry->What == Kind::File && !change.Replace)
      return Refused(change.Path, "a file is already there; nothing changed");
    if (change.What == Change::Remove && entry->What == Kind::Folder)
      return Refused(change.Path, "a folder where a file is to be removed; nothing changed");
    if (change.What == Change::RemoveFolderIfEmpty && entry->What == Kind::File)
      return Refused(change.Path, "a file where a folder is to be removed; nothing changed");
  }

  // What was done, to take back on failure or to finish on success.
  struct Step {
    enum { MadeFolder, Placed, Replaced, MovedAway, RemovedFolder } What;
    SharedFd Dir;
    std::string Name;
    std::string Backup;
    mode_t Mode = 0;
    std::string Phone;
  };
  std::vector<Step> done;
  auto undo = [&](const std::string& why) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
      const int dir = step->Dir->Get();
      switch (step->What) {
        case Step::MadeFolder: unlinkat(dir, step->Name.c_str(), AT_REMOVEDIR); break;
        case Step::Placed: unlinkat(dir, step->Name.c_str(), 0); break;
        case Step::Replaced: renameat(dir, step->Backup.c_str(), dir, step->Name.c_str()); break;
        case Step::MovedAway: renameat(fd_, step->Backup.c_str(), dir, step->Name.c_str()); break;
        case Step::RemovedFolder: mkdirat(dir, step->Name.c_str(), step->Mode); break;
      }
    }
    return why + "; nothing changed";
  };

  std::vector<const Change*> ordered;
  for (const Change& change : changes)
    if (change.What != Change::RemoveFolderIfEmpty) ordered.push_back(&change);
  // Folders last, deepest first, so that one emptied by the others goes too.
  std::vector<const Change*> folders;
  for (const Change& change : changes)
    if (change.What == Change::RemoveFolderIfEmpty) folders.push_back(&change);
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Change* a, const Change* b) { return a->Path.size() > b->Path.size(); });
  ordered.insert(ordered.end(), folders.begin(), folders.end());

  for (const Change* change : ordered) {
    std::string error;
    const auto parts = PhonePathParts(change->Path, error);
    if (!parts) return undo(error);
    auto walked = WalkFolders(fd_, *parts, change->Path, error);
    if (!walked) return undo(error);
    const bool foldersMissing = !walked->Parts.empty() && walked->Existing + 1 < walked->Parts.size();
    if (change->What != Change::Write && foldersMissing) continue;  // nothing there to remove
    for (size_t i = walked->Existing; i + 1 < walked->Parts.size(); ++i) {
      const std::string& name = walked->Parts[i];
      if (mkdirat(walked->Folder->Get(), name.c_str(), 0777) != 0)
        return undo(Refused(Join(walked->Parts, i + 1), "cannot be created: " + ReasonOf(errno)));
      done.push_back({Step::MadeFolder, walked->Folder, name, {}, 0, Join(walked->Parts, i + 1)});
      const int next = openat(walked->Folder->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return undo(Refused(Join(walked->Parts, i + 1), "cannot be opened: " + ReasonOf(errno)));
      walked->Folder = std::make_shared<Fd>(next);
      walked->Existing = i + 1;
    }
    const auto last = LookLast(*walked, change->Path, error);
    if (!last) return undo(error);
    const int dir = walked->Folder->Get();
    const std::string& name = walked->Parts.back();
    const std::string phone = Join(walked->Parts, walked->Parts.size());
    if (change->What == Change::Write) {
      if (last->What == Kind::Folder) return undo(Refused(phone, "a folder where a file is to be written"));
      const bool replace = last->What == Kind::File;
      if (replace && !change->Replace) return undo(Refused(phone, "appeared while the changes were made"));
      const auto temp = WriteTemporary(dir, change->Content, replace ? (last->St.st_mode & 07777) : NewFileMode(), error);
      if (!temp) return undo(Refused(phone, error));
      if (replace) {
        const std::string backup = TemporaryName("old");
        if (renameat2(dir, name.c_str(), dir, backup.c_str(), RENAME_NOREPLACE) != 0) {
          const int why = errno;
          unlinkat(dir, temp->c_str(), 0);
          return undo(Refused(phone, "cannot be replaced: " + ReasonOf(why)));
        }
        done.push_back({Step::Replaced, walked->Folder, name, backup, 0, phone});
      }
      if (renameat2(dir, temp->c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int why = errno;
        unlinkat(dir, temp->c_str(), 0);
        return undo(Refused(phone, (why == EEXIST ? "appeared while it was written" : "cannot be put in place: " +
                                                                                          ReasonOf(why))));
      }
      if (!replace) done.push_back({Step::Placed, walked->Folder, name, {}, 0, phone});
    } else if (change->What == Change::Remove) {
      if (last->What != Kind::File) continue;
      // Kept in the store's own folder until the group is done, so that the
      // folder it leaves may go too.
      const std::string backup = TemporaryName("old");
      if (renameat2(dir, name.c_str(), fd_, backup.c_str(), RENAME_NOREPLACE) != 0)
        return undo(Refused(phone, "cannot be removed: " + ReasonOf(errno)));
      done.push_back({Step::MovedAway, walked->Folder, name, backup, 0, phone});
    } else {
      if (last->What != Kind::Folder || walked->Parts.empty()) continue;
      if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) continue;  // holds something: it stays
        return undo(Refused(phone, "cannot be removed: " + ReasonOf(errno)));
      }
      done.push_back({Step::RemovedFolder, walked->Folder, name, {}, static_cast<mode_t>(last->St.st_mode & 07777), phone});
    }
  }
  createdFolders_.clear();
  for (const Step& step : done) {
    if (step.What == Step::Replaced) unlinkat(step.Dir->Get(), step.Backup.c_str(), 0);
    if (step.What == Step::MovedAway) unlinkat(fd_, step.Backup.c_str(), 0);
    if (step.What == Step::MadeFolder) createdFolders_.push_back(step.Phone);
  }
  return "";
}

}  // namespace korvel::files
