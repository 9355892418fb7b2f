// Several processes on one emulated phone, as Windows CE runs them on one
// processor: each started from an executable at a simulated time (Add), on
// the one engine of the scheduler's machine (Machine.h), and run one at a
// time until it blocks (a sleep, a wait, a message box) or ends. Simulated
// time then moves to the earliest wake-up (as a sleep passes it, so the load
// model holds); among processes due at the same moment the one that blocked
// first runs first, and a start counts as a block made when it was added.
// Nothing depends on the host, so the same run gives the same result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Emulator.h"

namespace korvel::emu {

struct Machine;
struct Blocking;

class Scheduler {
 public:
  // Throws LoadError if the engine cannot start.
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The machine that each program must be loaded on (StartOptions::On).
  const std::shared_ptr<Machine>& TheMachine() const { return machine_; }

  // A program to start at `atMs` of simulated time.
  void Add(std::unique_ptr<Exe> program, uint64_t atMs);

  // Runs every process to its end (once). A process that waits forever
  // with no other process left to wake it fails; when the time limit
  // (sim::SetTimeLimit) is reached, every process still running ends there,
  // one due to go on at that very moment too.
  void Run();

  struct Entry {
    std::unique_ptr<Exe> Program;
    uint64_t StartMs = 0;
    uint64_t EndMs = 0;  // when it ended (simulated time)
    bool Started = false, Done = false;
    uint64_t Order = 0;  // of its start among the blocks
    ProcessRun Result;   // once done
  };
  const std::vector<Entry>& Processes() const { return entries_; }

  // Whether a process other than `self`'s is due by `atMs`: one not yet
  // started, woken or whose sleep or time-out ends by then.
  bool OtherDueBy(const Process::State& self, uint64_t atMs) const;

 private:
  // When an entry is due to run, and its order among those due at once.
  struct Due {
    uint64_t AtMs;
    uint64_t Order;
    bool operator<(const Due& o) const { return AtMs != o.AtMs ? AtMs < o.AtMs : Order < o.Order; }
  };
  static Due DueOf(const Entry& e);
  static const Blocking& BlockOf(const Entry& e);
  static const Process::State* StateOf(const Entry& e);

  std::shared_ptr<Machine> machine_;
  std::vector<Entry> entries_;
  bool ran_ = false;
};

}  // namespace korvel::emu
