// What the processes of one run share, as the system's kernel holds it for
// every process: the one ARM engine, into which the memory of the process
// that runs is mapped (each process keeps its own and it is mapped again at
// each switch); the kernel objects that have names; where each DLL stands in
// every process; and the scheduler when there is one. Internal to the
// emulator.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Process.h"

namespace korvel::emu {

struct KernelObject;
class Scheduler;

// Where the views of shared memory stand: above the slots, at the same
// address in every process, as the system places file mappings.
// All mappings of a run together hold at most 64 MiB.
inline constexpr uint32_t kViewBase = 0x42000000;
inline constexpr uint32_t kViewEnd = kViewBase + (64u << 20);

// Whether the address space left (ulimit -v) still lets the engine grow as it runs.
bool RoomToSpare();

struct Machine {
  // Starts the engine. Throws LoadError if it cannot.
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  uc_engine* Uc = nullptr;
  Process::State* Current = nullptr;       // whose memory is mapped
  std::vector<Process::State*> Processes;  // alive, in the order they were made
  Scheduler* Runner = nullptr;             // in a run of several processes

  // Events, mutexes and mappings by name (one name space for all kinds); an
  // object lives while a handle to it is open.
  std::map<std::u16string, std::weak_ptr<KernelObject>> Names;
  std::vector<std::weak_ptr<KernelObject>> Objects;  // every one alive (and some gone)
  size_t LiveObjects = 16;                            // of Objects when last pruned
  // Where each DLL stands, the same in every process, by lower-case module name.
  struct DllPlace {
    uint32_t Base;
    uint64_t Bytes;
  };
  std::map<std::string, DllPlace> Dlls;
  uint64_t NextOrder = 0;        // orders the blocks of every process
  uint32_t NextView = kViewBase;  // the next mapping's address

  // Maps `s`'s memory into the engine in place of the current process's.
  void Activate(Process::State& s);

  // A region of a process's own memory held in a file: the engine's view of
  // it, at its address, shows whichever process runs.
  uc_err MapView(uint32_t begin, uint32_t bytes, uint32_t perms, int fd);
  void Unmap(uint32_t begin, uint32_t bytes);  // and its view, if it has one
  struct View {
    uint32_t Bytes;
    uint32_t Perms;
    void* Host;
  };
  std::map<uint32_t, View> EngineViews;
  // Read-only memory files that processes share (the code of a DLL they all
  // load, the system's code), by address, size and protection.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<std::weak_ptr<int>>> SharedFiles;
};

}  // namespace korvel::emu
