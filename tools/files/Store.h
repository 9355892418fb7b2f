// The phone's object store kept in a host folder: `FOLDER/Windows/x` is the
// phone's `\Windows\x`.
//
// Phone names follow the system's rules: absolute from `\`, parts separated
// by backslashes, at most MAX_PATH characters, each part a name the phone's
// file system takes, found in any case as the phone compares names (Names.h,
// the rule the emulator's object store follows too). A new file or folder
// takes the name as given.
//
// Nothing outside the folder is ever read, written, created or removed: every
// step goes through Beneath.h from the folder's own descriptor one part at a
// time without following symbolic links, and the walk refuses a symbolic
// link, a device, a FIFO, a socket, a folder mounted inside the store, a
// regular file with more than one name (a hard link may be a file outside),
// and two entries that differ only in case. A refused name is an access the
// phone refuses: the message names it.
//
// Changes come in groups, all made or none: every name is checked and every
// new content written to a temporary file beside its place before anything
// is put in place, and what was put in place is taken back if a later step
// fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Beneath.h"
#include "Names.h"

namespace korvel::files {

// MAX_PATH less the terminating zero, in UTF-16 units as the phone counts.
inline constexpr size_t kMaxPhonePath = kMaxPhonePathUnits;

// The parts of a phone path ("\Windows\StartUp" -> Windows, StartUp; "\" has
// none), or why it is not one.
std::optional<std::vector<std::string>> PhonePathParts(std::string_view path, std::string& error);

// Why name is not a file or folder name the phone takes, "" if it is: not
// empty, no control character, none of \ / : * ? " < > |, not "." or "..", no
// blank or dot at the end, at most 255 characters and 255 bytes, UTF-8.
std::string CheckPhoneName(std::string_view name);

class Store {
 public:
  // The store in `folder`; with create, the folder itself is made when it is
  // missing (its parent must exist). On refusal nothing, error saying why.
  static std::optional<Store> Open(const std::string& folder, bool create, std::string& error);
  Store(Store&& other) noexcept;
  Store& operator=(Store&&) = delete;
  Store(const Store&) = delete;
  ~Store();

  const std::string& Folder() const { return folder_; }
  // Whether Open made the folder.
  bool Created() const { return created_; }
  // Takes away the folder Open made, if it still holds nothing.
  void RemoveIfCreatedAndEmpty();

  enum class Kind { Missing, File, Folder };
  struct Entry {
    Kind What = Kind::Missing;
    std::string Name;  // the phone path in the case the store holds it
    uint64_t Size = 0;
  };
  // What a phone path names now; nothing if the walk is refused (error says why).
  std::optional<Entry> Look(std::string_view path, std::string& error) const;
  // The content of the file at path, of at most maxBytes (tooLarge set when
  // it is refused for its size alone).
  std::optional<std::string> Read(std::string_view path, uint64_t maxBytes, std::string& error,
                                  bool* tooLarge = nullptr) const;
  // The names of the entries of the folder at path (files and folders
  // alike), sorted; a folder of more than maxEntries is refused.
  std::optional<std::vector<std::string>> List(std::string_view path, std::string& error,
                                               size_t maxEntries = 100000) const;

  struct Change {
    enum Op { Write, Remove, RemoveFolderIfEmpty } What = Write;
    std::string Path;
    std::string Content;  // for Write
    bool Replace = false;  // for Write: a file already there may be replaced
  };
  // Makes every change or none. Write creates the missing folders on the
  // way and, with Replace, replaces a regular file (without, a file there is
  // refused); Remove takes a file away (a missing one
  // is left missing); RemoveFolderIfEmpty takes away a folder that holds
  // nothing once the other changes are made. "" when done, else why, with the
  // store as it was; or, rarest of all, why one earlier content kept aside
  // (a hidden .kvl-old- file) stays though every change is made.
  std::string Apply(const std::vector<Change>& changes);

  // The folders a successful Apply created, as phone paths, in order.
  const std::vector<std::string>& CreatedFolders() const { return createdFolders_; }
  // The folders it removed, as phone paths, in order.
  const std::vector<std::string>& RemovedFolders() const { return removedFolders_; }

 private:
  Store(Descriptor fd, std::string folder, bool created)
      : fd_(std::move(fd)), folder_(std::move(folder)), created_(created) {}
  Descriptor fd_;
  std::string folder_;
  bool created_ = false;
  std::vector<std::string> createdFolders_;
  std::vector<std::string> removedFolders_;
};

}  // namespace korvel::files
