// The exit status of every host program (korvel, kvl-elf2pe, kvl-catgen).
#pragma once

namespace korvel::files {

enum ExitStatus : int {
  kExitOk = 0,        // success
  kExitProblem = 1,   // the program ran and found a problem (a check failed, a call faulted)
  kExitUsage = 2,     // bad command line, including an output that names an input or another output
  kExitBadInput = 3,  // an input cannot be read or is malformed (dump, DLL, ELF image, catalog file)
  kExitOutput = 4,    // an output cannot be written: an output file, or standard output
};

}  // namespace korvel::files
