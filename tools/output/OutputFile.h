// Writing an output file of the host tools without harming what is there.
//
// Every tool that writes a file the user names (kvl-catgen's source, the DLL
// and its summary, korvel run --save-dumps) writes it through WriteOutputFile:
//   - a new path, or an existing regular file: the bytes go to a new
//     temporary file beside it (created exclusively, so no existing file is
//     ever opened for it), which is then renamed onto the path; the path holds
//     either the old content or the new, never a part. A replaced file keeps
//     its permission bits. A path that appears while the file is written is
//     not replaced.
//   - an existing character device or FIFO (/dev/null, a terminal, a pipe): the
//     bytes are written into it; it is never replaced. A FIFO that no process
//     has open for reading is refused rather than waited on.
//   - anything else (a directory, a block device, a socket) is refused.
// A symbolic link is followed: what it names is written, the link stays; a
// link to nothing is refused.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::output {

struct WriteOptions {
  // Leave a regular file that already holds exactly the content untouched
  // (so that its time stamp does not cause a rebuild).
  bool IfChanged = false;
  // Create the missing folders of a new path.
  bool CreateFolders = false;
};

enum class WriteStatus { Written, Unchanged, Failed };

struct WriteResult {
  WriteStatus Status = WriteStatus::Failed;
  std::string Error;  // when Failed: one line naming the path and what is wrong

  bool Ok() const { return Status != WriteStatus::Failed; }
};

WriteResult WriteOutputFile(const std::filesystem::path& path, std::string_view content,
                            const WriteOptions& options = {});

// Whether WriteOutputFile would refuse the path as it is now whatever the
// content (a link to nothing, a folder, a block device, a socket), without
// writing or opening anything; a tool that writes several files checks them
// all first. Ok (status Written) when the path may be written.
WriteResult CheckOutputFile(const std::filesystem::path& path);

}  // namespace korvel::output
