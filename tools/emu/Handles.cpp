// The handles every kind of kernel object shares, and the thread's last
// error: CloseHandle, GetLastError, SetLastError. Imported by name.
#include <span>

#include "ProcessState.h"

namespace korvel::emu {

namespace {

using State = Process::State;

void OpCloseHandle(State& s) {
  const auto it = s.Handles.find(s.Arg(0));
  if (it == s.Handles.end()) {
    s.LastError = kErrorInvalidHandle;
    return s.Return(0);
  }
  s.Handles.erase(it);  // the object goes with its last handle
  s.Return(1);
}

void OpGetLastError(State& s) { s.Return(s.LastError); }

void OpSetLastError(State& s) { s.LastError = s.Arg(0); }

const Operation kHandleOperations[] = {
    {"coredll.dll", 0, "CloseHandle", OpCloseHandle},
    {"coredll.dll", 0, "GetLastError", OpGetLastError},
    {"coredll.dll", 0, "SetLastError", OpSetLastError},
};

}  // namespace

std::span<const Operation> HandleOperations() { return kHandleOperations; }

}  // namespace korvel::emu
