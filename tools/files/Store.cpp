/*
 * Keeps a phone's folder tree in a host folder and changes it in groups that can be taken back. A
 * phone path is split into parts, its folders are walked one descriptor at a time from the store's
 * own, and the last part is then examined; Look, Read and List get this from Locate. Apply checks
 * the whole group through Look, walks each path again as it makes the change, and records its
 * steps so that a failure can undo them in reverse. Old contents are set aside by renaming and
 * deleted once the group is in place.
 */
#include "Store.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "Input.h"
#include "Names.h"
#include "Text.h"

namespace korvel::files {
namespace {

using SharedFd = std::shared_ptr<Descriptor>;

std::string Refused(std::string_view phonePath, const std::string& why) {
  return PhoneQuoted(phonePath) + " in the phone's store: " + why;
}

// Why an access beneath the store failed, for a message: its refusal, or
// what the system said (after `doing`, as "cannot be opened: ").
std::string Why(const Outcome& outcome, const std::string& doing = "") {
  // A refusal is already a whole reason, so `doing` goes before the system's error alone: "cannot
  // be opened: " is left out when outcome.Refused has text.
  return outcome.Refused.empty() ? doing + ReasonOf(outcome.Error) : outcome.Refused;
}

bool Same(const Entry& a, const Entry& b) { return a.Device == b.Device && a.Inode == b.Inode; }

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
  const Outcome o = FindInAnyCase(dir, name, actual);
  if (!o.Ok()) {
    error = Refused(phonePath, o.Refused.empty() ? "its folder cannot be read: " + ReasonOf(o.Error) : o.Refused);
    return -1;
  }
  return actual.empty() ? 0 : 1;
}

// Why the entry may not stand on the way or at the end, "" if it may.
std::string CheckKind(const Entry& entry, bool last) {
  if (entry.Link) return "a symbolic link, which may lead out of the store";
  if (entry.What == Entry::Folder) return "";
  if (entry.What != Entry::File) return "is " + entry.KindText;
  if (!last) return "a file where a folder is needed";
  // Reached by files alone: a folder has returned above, as its link count commonly exceeds one
  // through "." and the ".." of its subfolders.
  if (entry.Links > 1) return "a file with other names (a hard link), which may be a file outside the store";
  return "";
}

// The walk to a path's folder: the descriptor of the deepest existing folder
// on the way and how many of the folder parts exist (their names as stored).
struct Walked {
  // Shared so that a step recorded by Apply keeps the folder open after the walk has moved on, and
  // so that undo can point it at a folder made anew.
  SharedFd Folder;
  // Leaves out the last part, which LookLast examines: for \A\B\x with only A present it is 1, and
  // Existing + 1 < Parts.size() (2 < 3) tells that a folder is missing.
  size_t Existing = 0;
  std::vector<std::string> Parts;  // the path's parts, the existing ones as stored
};

std::optional<Walked> WalkFolders(int root, std::vector<std::string> parts, std::string_view phonePath,
                                  std::string& error) {
  Walked walked;
  walked.Folder = std::make_shared<Descriptor>();
  if (const Outcome o = Duplicate(root, *walked.Folder); !o.Ok()) {
    error = Refused(phonePath, Why(o));
    return std::nullopt;
  }
  const size_t folders = parts.empty() ? 0 : parts.size() - 1;
  for (size_t i = 0; i < folders; ++i) {
    std::string actual;
    const int found = FindEntry(walked.Folder->Get(), parts[i], Join(parts, i + 1), actual, error);
    if (found < 0) return std::nullopt;
    // A missing folder is no error here: the walk ends with Existing short, and the caller decides
    // whether that means Missing, nothing to remove or folders to make.
    if (found == 0) break;
    parts[i] = actual;
    Entry entry;
    if (const Outcome o = Examine(walked.Folder->Get(), actual, entry); !o.Ok()) {
      error = Refused(Join(parts, i + 1), Why(o));
      return std::nullopt;
    }
    if (std::string why = CheckKind(entry, false); !why.empty()) {
      error = Refused(Join(parts, i + 1), why);
      return std::nullopt;
    }
    auto next = std::make_shared<Descriptor>();
    if (const Outcome o = OpenFolderBeneath(walked.Folder->Get(), actual, *next); !o.Ok()) {
      error = Refused(Join(parts, i + 1), Why(o, "cannot be opened: "));
      return std::nullopt;
    }
    walked.Folder = std::move(next);
    walked.Existing = i + 1;
  }
  walked.Parts = std::move(parts);
  return walked;
}

// The last part of a walked path: what it is, its stored name in parts.
struct Last {
  Store::Kind What = Store::Kind::Missing;
  Entry Seen;
};

// Finds the last part in the folder WalkFolders reached and puts its stored name into Parts.
// Missing is a result; nullopt means the entry was refused or could not be examined.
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
  if (const Outcome o = Examine(walked.Folder->Get(), actual, last.Seen); !o.Ok()) {
    error = Refused(Join(walked.Parts, walked.Parts.size()), Why(o));
    return std::nullopt;
  }
  if (last.Seen.What == Entry::Missing) return last;  // gone since it was listed
  if (std::string why = CheckKind(last.Seen, true); !why.empty()) {
    error = Refused(Join(walked.Parts, walked.Parts.size()), why);
    return std::nullopt;
  }
  last.What = last.Seen.What == Entry::Folder ? Store::Kind::Folder : Store::Kind::File;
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

// Takes twelve hexadecimal digits from the low 48 bits, lowest first: a value ending in 1a3 gives
// digits beginning 3a1. A clash remains possible, so callers create or rename without replacing.
std::string TemporaryName(const std::string& what) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string name = ".kvl-" + what + "-";
  uint64_t value = random();
  for (int i = 0; i < 12; ++i, value >>= 4) name.push_back(digits[value & 15]);
  return name;
}

// Writes content to a new temporary file in dir with the permission bits
// `permissions` (less the umask); its name, or nothing with error set.
std::optional<std::string> WriteTemporary(int dir, std::string_view content, int permissions, std::string& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TemporaryName("new");
    FileRequest request;
    request.Write = request.Create = request.Exclusive = true;
    request.Permissions = permissions;
    Descriptor fd;
    bool existed = false;
    if (const Outcome o = OpenFileBeneath(dir, name, request, fd, existed); !o.Ok()) {
      if (o.Error == EEXIST) continue;
      error = Why(o, "cannot create a file: ");
      return std::nullopt;
    }
    size_t at = 0;
    Outcome written;
    // A write may take fewer bytes than asked, so `at` moves on by what was written: 10 bytes
    // taken as 6 and 4 need two turns. Zero bytes counts as ENOSPC, since repeating might not end.
    // Empty content skips the loop and leaves an empty file.
    while (written.Ok() && at < content.size()) {
      const int64_t n = WriteAt(fd.Get(), content.data() + at, content.size() - at, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = Outcome{n < 0 ? errno : ENOSPC, {}};
      else at += static_cast<size_t>(n);
    }
    // Synced before the caller renames it, so that the final name is not given to content still
    // waiting to reach the disk.
    if (written.Ok()) written = Sync(fd.Get());
    if (const Outcome closed = Close(fd); written.Ok()) written = closed;
    if (!written.Ok()) {
      // A half-written file is taken away here because the caller gets no name to remove it by.
      RemoveBeneath(dir, name, false);
      error = "write failed: " + Why(written);
      return std::nullopt;
    }
    return name;
  }
  error = "cannot create a temporary file";
  return std::nullopt;
}

}  // namespace

namespace {

// The message for a name the phone does not take.
std::string NameFaultText(const NameCheck& check, std::string_view name) {
  switch (check.Fault) {
    case NameFault::None: return "";
    case NameFault::Empty: return "an empty name";
    case NameFault::NotText: return "a name that is not valid text (UTF-8)";
    case NameFault::Control: return "a name holding a control character";
    case NameFault::Reserved:
      return std::string("a name holding '") + static_cast<char>(check.Character) +
             "', which the phone does not take in names";
    case NameFault::Dots: return "'" + std::string(name) + "', which is not a name on the phone";
    case NameFault::TrailingBlankOrDot: return "a name ending in a blank or a dot";
    case NameFault::TooLong:
      return "a name longer than " + std::to_string(kMaxNameCharacters) + " characters (or bytes as the host spells it)";
  }
  return "";
}

}  // namespace

std::string CheckPhoneName(std::string_view name) {
  const auto wide = Utf16Of(name);
  if (!wide) return NameFaultText({NameFault::NotText}, name);
  return NameFaultText(CheckName(*wide), name);
}

// The leading backslash, the encoding, the length and the names are checked in that order. An
// empty vector is a success (the root), nullopt a refusal.
std::optional<std::vector<std::string>> PhonePathParts(std::string_view path, std::string& error) {
  if (path.empty() || path.front() != '\\') {
    error = PhoneQuoted(path) + ": not a phone path (one begins with \\)";
    return std::nullopt;
  }
  const auto wide = Utf16Of(path);
  if (!wide) {
    error = PhoneQuoted(path) + ": " + NameFaultText({NameFault::NotText}, path);
    return std::nullopt;
  }
  const PhonePath split = SplitPhonePath(*wide, PathRules{});
  if (split.Fault == PhonePath::TooLong) {
    error = PhoneQuoted(path.substr(0, 40)) + "...: longer than the phone's " + std::to_string(kMaxPhonePath) +
            " characters (MAX_PATH, counted in UTF-16 units as the phone counts)";
    return std::nullopt;
  }
  // Filled before the fault in a name is looked at, because the message quotes the last part split
  // off as the one at fault.
  std::vector<std::string> parts;
  for (const std::u16string& part : split.Parts) parts.push_back(*Utf8Of(part));
  if (split.Fault != PhonePath::None) {
    error = PhoneQuoted(path) + ": " + NameFaultText(split.Name, parts.empty() ? "" : parts.back());
    return std::nullopt;
  }
  return parts;
}

// With create the folder is made first, then opened like an existing one. `created` is set just
// when this call made it, so a folder that was there before is not removed if opening fails.
std::optional<Store> Store::Open(const std::string& folder, bool create, std::string& error) {
  bool created = false;
  if (create) {
    const Outcome made = MakeTopFolder(folder);
    created = made.Ok();
    // There already, or its parent missing (said as the folder's absence below).
    if (!made.Ok() && made.Error != EEXIST && made.Error != ENOENT) {
      error = Named(folder, "cannot be created: " + ReasonOf(made.Error));
      return std::nullopt;
    }
  }
  std::string why;
  Descriptor fd = OpenTopFolder(folder, why);
  if (!fd.Valid()) {
    if (created) RemoveTopFolder(folder);  // nothing made, not even the folder
    error = Named(folder, why);
    return std::nullopt;
  }
  return Store(std::move(fd), folder, created);
}

Store::Store(Store&& other) noexcept
    : fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      created_(other.created_),
      createdFolders_(std::move(other.createdFolders_)),
      removedFolders_(std::move(other.removedFolders_)) {}

// Relies on removal failing for a folder that holds anything. Clearing created_ makes a second
// call do nothing; after a failure it stays set, so a later call can try again.
void Store::RemoveIfCreatedAndEmpty() {
  if (created_ && RemoveTopFolder(folder_).Ok()) created_ = false;
}

// Leaves a folder that Open made on the host; taking it back needs an explicit call to
// RemoveIfCreatedAndEmpty.
Store::~Store() = default;

std::optional<Store::Entry> Store::Look(std::string_view path, std::string& error) const {
  const auto located = Locate(fd_.Get(), path, error);
  if (!located) return std::nullopt;
  Entry entry;
  entry.What = located->End.What;
  // Existing parts carry their stored case and the rest stay as asked: \windows\New.txt, with
  // Windows there and the file not, gives \Windows\New.txt. Apply relies on this to compare names.
  entry.Name = Join(located->Way.Parts, located->Way.Parts.size());
  if (entry.What == Kind::File) entry.Size = located->End.Seen.Size;
  return entry;
}

std::optional<std::string> Store::Read(std::string_view path, uint64_t maxBytes, std::string& error,
                                       bool* tooLarge) const {
  if (tooLarge != nullptr) *tooLarge = false;
  const auto located = Locate(fd_.Get(), path, error, Kind::File);
  if (!located) return std::nullopt;
  Descriptor fd;
  bool existed = false;
  if (const Outcome o = OpenFileBeneath(located->Way.Folder->Get(), located->Way.Parts.back(), FileRequest{}, fd, existed);
      !o.Ok()) {
    error = Refused(path, Why(o, "cannot be opened: "));
    return std::nullopt;
  }
  files::Entry opened;
  // Examined again through the open descriptor, because the entry Locate saw may have been
  // exchanged since. The kind, link count and size are thus those of the file really read.
  if (const Outcome o = ExamineOpen(fd.Get(), opened); !o.Ok()) {
    error = Refused(path, "cannot be examined: " + Why(o));
    return std::nullopt;
  }
  if (opened.What != files::Entry::File || opened.Links > 1) {
    error = Refused(path, "changed while it was opened");
    return std::nullopt;
  }
  // Tested before the buffer is allocated, so maxBytes bounds the memory too; a file of exactly
  // maxBytes passes.
  if (opened.Size > maxBytes) {
    if (tooLarge != nullptr) *tooLarge = true;
    error = Refused(path, "larger than " + std::to_string(maxBytes) + " bytes");
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(opened.Size), '\0');
  size_t at = 0;
  // Reads until the size seen at opening is filled. Zero bytes before that means the file got
  // shorter, which is refused rather than returned padded with zeros; bytes added later are left
  // out.
  while (at < content.size()) {
    const int64_t n = ReadAt(fd.Get(), content.data() + at, content.size() - at, at);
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
  const auto located = Locate(fd_.Get(), path, error, Kind::Folder);
  if (!located) return std::nullopt;
  const Walked& walked = located->Way;
  Descriptor opened;
  if (!walked.Parts.empty()) {
    if (const Outcome o = OpenFolderBeneath(walked.Folder->Get(), walked.Parts.back(), opened); !o.Ok()) {
      error = Refused(path, Why(o, "cannot be opened: "));
      return std::nullopt;
    }
  }
  std::vector<std::string> names;
  bool more = false;
  if (const Outcome o = ListNames(opened.Valid() ? opened.Get() : walked.Folder->Get(), maxEntries, names, more); !o.Ok()) {
    error = Refused(path, Why(o, "cannot be read: "));
    return std::nullopt;
  }
  if (more) {
    error = Refused(path, "a folder of more than " + std::to_string(maxEntries) + " entries");
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Works in three passes: check the changes against the store as it is, make them while recording
// steps, then delete what was kept aside. A failure in the second pass, or in the third before the
// first deletion, ends in undo. A folder that stays because it is not empty is no failure.
std::string Store::Apply(const std::vector<Change>& changes) {
  // Every name checked before anything is touched.
  std::set<std::u32string> named;
  for (const Change& change : changes) {
    std::string error;
    const auto entry = Look(change.Path, error);
    if (!entry) return error + "; nothing changed";
    // The key is the stored name with case folded, so \A.txt and \a.txt count as one even when
    // neither exists yet. A second change to one name would make the checks below, done
    // beforehand, untrue for it.
    const std::u32string key = FoldedName(Utf16Of(entry->Name).value_or(u""));
    if (!named.insert(key).second) return PhoneQuoted(change.Path) + ": named twice among the changes; nothing changed";
    // These tests are repeated or allowed for where the change is made, as the store may alter in
    // between; here they refuse while there is nothing to undo.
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
    // Tells undo how to take the step back. Backup lies in Dir for Replaced but in the store's own
    // folder for MovedAway, and is empty for the rest.
    enum { MadeFolder, Placed, Replaced, MovedAway, RemovedFolder } What;
    SharedFd Dir;
    std::string Name;
    std::string Backup;
    uint32_t Permissions = 0;
    std::string Phone;
    files::Entry Removed;  // for RemovedFolder: the folder as it was
  };
  std::vector<Step> done;
  // Goes newest first, because later steps stand on earlier ones: with \A made and \A\x placed in
  // it, x must go before \A can be removed as an empty folder.
  auto undo = [&](const std::string& why) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
      const int dir = step->Dir->Get();
      switch (step->What) {
        case Step::MadeFolder: RemoveBeneath(dir, step->Name, true); break;
        case Step::Placed: RemoveBeneath(dir, step->Name, false); break;
        // Renaming the backup over the name serves both moments of a replacement, with the new
        // content already there or the name still free.
        case Step::Replaced: RenameBeneath(dir, step->Backup, dir, step->Name, true); break;
        case Step::MovedAway: RenameBeneath(fd_.Get(), step->Backup, dir, step->Name, true); break;
        case Step::RemovedFolder: {
          // Made anew, it is another folder: the steps before this one that
          // were done in the old one are taken back in the new one.
          MakeFolderBeneath(dir, step->Name, step->Permissions);
          Descriptor made;
          if (!OpenFolderBeneath(dir, step->Name, made).Ok()) break;
          // The old folder's descriptor still answers with its device and inode though the folder
          // is gone, which is how its steps are recognised. The new descriptor is put into the
          // shared Dir, so steps holding the same one follow.
          for (auto earlier = std::next(step); earlier != done.rend(); ++earlier) {
            files::Entry in;
            if (ExamineOpen(earlier->Dir->Get(), in).Ok() && Same(in, step->Removed))
              Duplicate(made.Get(), *earlier->Dir);
          }
          break;
        }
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
  // A path inside a folder is longer than the folder's own, so comparing lengths is enough: \A\B
  // (4) comes before \A (2).
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Change* a, const Change* b) { return a->Path.size() > b->Path.size(); });
  ordered.insert(ordered.end(), folders.begin(), folders.end());

  for (const Change* change : ordered) {
    std::string error;
    const auto parts = PhonePathParts(change->Path, error);
    if (!parts) return undo(error);
    // Walked anew, since an earlier change may have made the folders: with \New\a and \New\b, the
    // first makes New and the second finds it.
    auto walked = WalkFolders(fd_.Get(), *parts, change->Path, error);
    if (!walked) return undo(error);
    const bool foldersMissing = !walked->Parts.empty() && walked->Existing + 1 < walked->Parts.size();
    if (change->What != Change::Write && foldersMissing) continue;  // nothing there to remove
    // For \A\B\x with only A there, Existing is 1 and one turn makes B. Existing must end at the
    // parent, or LookLast would report Missing without looking.
    for (size_t i = walked->Existing; i + 1 < walked->Parts.size(); ++i) {
      const std::string& name = walked->Parts[i];
      if (const Outcome o = MakeFolderBeneath(walked->Folder->Get(), name); !o.Ok())
        return undo(Refused(Join(walked->Parts, i + 1), Why(o, "cannot be created: ")));
      // Recorded before the folder is opened, so a failure to open it still takes it away.
      done.push_back({Step::MadeFolder, walked->Folder, name, {}, 0, Join(walked->Parts, i + 1), {}});
      auto next = std::make_shared<Descriptor>();
      if (const Outcome o = OpenFolderBeneath(walked->Folder->Get(), name, *next); !o.Ok())
        return undo(Refused(Join(walked->Parts, i + 1), Why(o, "cannot be opened: ")));
      walked->Folder = std::move(next);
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
      const int permissions = replace ? static_cast<int>(last->Seen.Permissions) : 0666;
      // Written in the folder it is meant for, so putting it in place is a rename within one
      // folder and the content appears whole.
      const auto temp = WriteTemporary(dir, change->Content, permissions, error);
      if (!temp) return undo(Refused(phone, error));
      // The old file is moved aside, not overwritten, because undo needs it. Its step is recorded
      // before the new content goes in, so a failure of that rename brings the old file back.
      if (replace) {
        const std::string backup = TemporaryName("old");
        if (const Outcome o = RenameBeneath(dir, name, dir, backup, false); !o.Ok()) {
          RemoveBeneath(dir, *temp, false);
          return undo(Refused(phone, Why(o, "cannot be replaced: ")));
        }
        done.push_back({Step::Replaced, walked->Folder, name, backup, 0, phone, {}});
      }
      // Renamed without replacing, so a file that turned up under the name since LookLast is
      // refused with EEXIST and not lost.
      if (const Outcome o = RenameBeneath(dir, *temp, dir, name, false); !o.Ok()) {
        RemoveBeneath(dir, *temp, false);
        return undo(Refused(phone, o.Error == EEXIST ? "appeared while it was written" : Why(o, "cannot be put in place: ")));
      }
      // A replacement is already recorded, and undoing that step displaces the new content too.
      if (!replace) done.push_back({Step::Placed, walked->Folder, name, {}, 0, phone, {}});
    } else if (change->What == Change::Remove) {
      if (last->What != Kind::File) continue;
      // Kept in the store's own folder until the group is done, so that the
      // folder it leaves may go too.
      const std::string backup = TemporaryName("old");
      if (const Outcome o = RenameBeneath(dir, name, fd_.Get(), backup, false); !o.Ok())
        return undo(Refused(phone, Why(o, "cannot be removed: ")));
      done.push_back({Step::MovedAway, walked->Folder, name, backup, 0, phone, {}});
    } else {
      if (last->What != Kind::Folder || walked->Parts.empty()) continue;
      if (const Outcome o = RemoveBeneath(dir, name, true); !o.Ok()) {
        // POSIX lets a system answer with either error for a folder that is not empty.
        if (o.Error == ENOTEMPTY || o.Error == EEXIST) continue;  // holds something: it stays
        return undo(Refused(phone, Why(o, "cannot be removed: ")));
      }
      // last->Seen holds the device and inode by which undo finds the steps made inside this
      // folder, and the permissions to make it with again.
      done.push_back({Step::RemovedFolder, walked->Folder, name, {}, last->Seen.Permissions, phone, last->Seen});
    }
  }
  // The group is in place; the earlier contents kept aside go now. Until one
  // has gone, all can still be taken back; after, one that stays is said.
  bool removedOne = false;
  std::string stays;
  for (const Step& step : done) {
    if (step.What != Step::Replaced && step.What != Step::MovedAway) continue;
    const bool replaced = step.What == Step::Replaced;
    const Outcome o = RemoveBeneath(replaced ? step.Dir->Get() : fd_.Get(), step.Backup, false);
    if (o.Ok()) {
      removedOne = true;
      continue;
    }
    // With no backup deleted yet, undo can restore each one. After the first deletion that is
    // past, so the loop goes on, deletes what it can and reports the first that stays.
    if (!removedOne) return undo(Refused(step.Phone, Why(o, "cannot be finished: ")));
    if (stays.empty()) {
      // Beside a replaced \Windows\x the folder is \Windows; a removed file's backup lies in the
      // store's root, so the folder part is empty.
      const std::string folder = replaced ? step.Phone.substr(0, step.Phone.rfind('\\')) : "";
      stays = Refused(folder + "\\" + step.Backup, "the changes are made, but this earlier content of " +
                                                   Quoted(step.Phone) + ", kept aside, cannot be removed: " + Why(o));
    }
  }
  if (!stays.empty()) return stays;
  createdFolders_.clear();
  removedFolders_.clear();
  for (const Step& step : done) {
    if (step.What == Step::MadeFolder) createdFolders_.push_back(step.Phone);
    if (step.What == Step::RemovedFolder) removedFolders_.push_back(step.Phone);
  }
  return "";
}

}  // namespace korvel::files
