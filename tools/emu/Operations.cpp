#include <span>

#include "ProcessState.h"

namespace korvel::emu {

// The tables of operations, each from the source that carries them out.
std::span<const Operation> CoreOperations();  // Process.cpp: memory, registers, boxes, time, heap
std::span<const Operation> HandleOperations();  // Handles.cpp: closing a handle, the last error
std::span<const Operation> RunTimeOperations();  // RunTime.cpp: the C run-time's text, print and number functions
std::span<const Operation> FileOperations();    // FileOperations.cpp: the object store's files
std::span<const Operation> KernelOperations();  // Kernel.cpp: events, mutexes, waits, shared memory

namespace {

std::vector<const Operation*> Collect() {
  std::vector<const Operation*> all;
  for (std::span<const Operation> table :
       {CoreOperations(), HandleOperations(), KernelOperations(), RunTimeOperations(), FileOperations()}) {
    for (const Operation& op : table) all.push_back(&op);
  }
  return all;
}

}  // namespace

const std::vector<const Operation*>& SystemOperations() {
  static const std::vector<const Operation*> all = Collect();
  return all;
}

const Operation* FindOperation(const std::string& library, uint32_t ordinal) {
  const std::string lib = internal::Lower(library);
  for (const Operation* op : SystemOperations()) {
    if (op->Ordinal != 0 && ordinal == op->Ordinal && lib == op->Library) return op;
  }
  return nullptr;
}

const Operation* FindOperationByName(const std::string& library, const std::string& name) {
  const std::string lib = internal::Lower(library);
  for (const Operation* op : SystemOperations()) {
    if (name == op->Name && lib == op->Library) return op;
  }
  return nullptr;
}

}  // namespace korvel::emu
