// Writing an output of the host tools without harming what is there.
//
// Every file a tool writes where the user says goes through this layer:
//   - a new path, or an existing regular file: the bytes go to a new
//     temporary file beside it (created exclusively, so no existing file is
//     ever opened for it), which is then renamed onto the path; the path holds
//     either the old content or the new, never a part. A replaced file keeps
//     its permission bits. A path that appears while the file is written is
//     not replaced. A failed write leaves the path as it was.
//   - an existing character device or FIFO (/dev/null, a terminal, a pipe): the
//     bytes are written into it; it is never replaced. A FIFO that no process
//     has open for reading is refused rather than waited on.
//   - anything else (a folder, a block device, a socket) is refused.
// A symbolic link is followed: what it names is written, the link stays; a
// link to nothing is refused. A file that this run reads (Input.h) is never
// written, nor a path that two outputs of the run name.
//
// Standard output is checked the same way: FinishStdout at the end of every
// program's main.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ExitStatus.h"

namespace korvel::files {

struct WriteOptions {
  // Leave a regular file that already holds exactly the content untouched
  // (so that its time stamp does not cause a rebuild).
  bool IfChanged = false;
  // Create the missing folders of a new path.
  bool CreateFolders = false;
  // The output is the edited content of an input of this run, named to be
  // replaced (a catalog file a row is written into); any other input is
  // still refused.
  bool ReplacesInput = false;
};

enum class WriteStatus { Written, Unchanged, Failed };

struct WriteResult {
  WriteStatus Status = WriteStatus::Failed;
  std::string Error;          // when Failed: one line naming the path and what is wrong
  int Exit = kExitOutput;     // when Failed: the exit status it calls for

  bool Ok() const { return Status != WriteStatus::Failed; }
};

WriteResult WriteOutputFile(const std::filesystem::path& path, std::string_view content,
                            const WriteOptions& options = {});

// Whether WriteOutputFile would refuse the path as it is now whatever the
// content (a link to nothing, a folder, a block device, a socket, an input of
// this run, a file whose folder is missing or cannot be written), without
// writing or opening anything. Ok (status Written) when the
// path may be written.
WriteResult CheckOutputFile(const std::filesystem::path& path);

// Files that belong together: all written, or none (every path checked first;
// each written to a temporary file, then all renamed into place, and undone if
// one cannot be). A device or FIFO among them takes its bytes before any file
// is put in place.
struct OutputItem {
  std::filesystem::path Path;
  std::string_view Content;
};
// With CreateFolders, the missing folders of its paths are made, and removed
// again if the group is not written.
WriteResult WriteOutputGroup(const std::vector<OutputItem>& items, const WriteOptions& options = {});

// Whether `path` may be the folder of a group's files: "" if it does not
// exist yet (WriteOutputGroup creates it) or is a folder that can be listed
// and entered; else why, as CheckInputFolder says.
std::string CheckOutputFolder(const std::string& path);

// The files of this run, for refusing an output that would replace an input
// or another output. Input.h notes every file it opens; the command line
// notes the inputs and outputs it names (FileOptions.h).
void NoteInput(dev_t device, ino_t inode);
void NoteInputPath(const std::string& path);
void NoteOutputPath(const std::string& path);
// The output noted for this run that names the existing file (device, inode),
// "" if none: an input found only as the run goes (a DLL beside the
// executable, a file in a named folder) is refused as an input when it is one.
std::string OutputNaming(dev_t device, ino_t inode);
// "" when no output noted names an input or another output (after links),
// else one line naming them.
std::string CheckRunFiles();

// Flushes and closes standard output. Returns status, or kExitOutput after a
// message on stderr ("PROGRAM: cannot write to standard output: why") if any
// write to it failed.
int FinishStdout(std::string_view program, int status);

}  // namespace korvel::files

namespace korvel {
namespace output = files;  // the name the layer had when it only wrote
}  // namespace korvel
