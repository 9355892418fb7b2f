#include "Scheduler.h"

#include <algorithm>
#include <stdexcept>

#include "Machine.h"
#include "ProcessState.h"
#include "platform/sim/SimPhone.h"

namespace korvel::emu {

// The one place where a process gives up the processor.
void Process::State::Block(uint32_t ms, std::shared_ptr<KernelObject> object, std::optional<uint32_t> result) {
  LongestUnblocked = std::max(LongestUnblocked, SinceBlocking);
  // The instruction limit counts from the last block in which time passed: a
  // block of no time (a box the user answers at once, a sleep or wait of 0
  // ms, processes signalling each other in a loop) is no way out of a loop,
  // and one made of them is stopped as any other.
  const uint64_t now = sim::SimulatedTime();
  BlockedAt = now;
  const uint64_t until = ms == kInfinite ? kNever : now + ms;
  if (M->Runner == nullptr || !M->Runner->OtherDueBy(*this, until)) {
    // No other process runs before then: the time passes at once, as a sleep passes it.
    if (until == kNever) {
      if (!sim::TimeIsUp() && !sim::HasTimeLimit()) {
        return Fault("waits forever: no other process is left that could signal what it waits for");
      }
      sim::Idle(kNever - now);
    } else {
      sim::Idle(ms);
    }
    if (result) Return(*result);
    if (sim::SimulatedTime() > now) SinceBlocking = 0;
    if (sim::TimeIsUp()) End();
    return;
  }
  Blocked = Blocking{true, until, std::move(object), M->NextOrder++, false, 0, result, Reg(UC_ARM_REG_LR)};
  uc_emu_stop(Uc);
}

Scheduler::Scheduler() : machine_(std::make_shared<Machine>()) { machine_->Runner = this; }

Scheduler::~Scheduler() { machine_->Runner = nullptr; }

void Scheduler::Add(std::unique_ptr<Exe> program, uint64_t atMs) {
  if (&program->TheProcess().Shared() != machine_.get())
    throw std::logic_error("a program for the scheduler is loaded on its machine");
  Entry e;
  e.Program = std::move(program);
  e.StartMs = atMs;
  e.Order = machine_->NextOrder++;
  entries_.push_back(std::move(e));
}

const Blocking& Scheduler::BlockOf(const Entry& e) { return e.Program->TheProcess().state_->Blocked; }
const Process::State* Scheduler::StateOf(const Entry& e) { return e.Program->TheProcess().state_.get(); }


Scheduler::Due Scheduler::DueOf(const Entry& e) {
  if (!e.Started) return Due{e.StartMs, e.Order};
  const Blocking& b = BlockOf(e);
  return Due{b.Woken ? b.DueAt : b.Until, b.Order};
}

bool Scheduler::OtherDueBy(const Process::State& self, uint64_t atMs) const {
  for (const Entry& e : entries_) {
    if (e.Done || StateOf(e) == &self) continue;
    if (!e.Started) {
      if (e.StartMs <= atMs) return true;
      continue;
    }
    const Blocking& b = BlockOf(e);
    if (b.Active && (b.Woken || b.Until <= atMs)) return true;
  }
  return false;
}

void Scheduler::Run() {
  if (ran_) throw std::logic_error("the scheduler has run already");
  ran_ = true;
  const auto finished = [](Entry& e) {
    e.Done = true;
    e.EndMs = sim::SimulatedTime();
    e.Result = e.Program->Outcome();
  };
  // The run's simulated time is over: every process still there ends now.
  const auto endAll = [&] {
    for (Entry& e : entries_) {
      if (e.Done) continue;
      if (e.Started) e.Program->EndByTime();
      finished(e);
    }
  };
  for (;;) {
    Entry* next = nullptr;
    for (Entry& e : entries_) {
      if (!e.Done && (next == nullptr || DueOf(e) < DueOf(*next))) next = &e;
    }
    if (next == nullptr) break;
    const uint64_t at = DueOf(*next).AtMs;
    const uint64_t now = sim::SimulatedTime();
    if (at == kNever && !sim::HasTimeLimit()) {
      // Every process left waits for what no process can signal.
      for (Entry& e : entries_) {
        if (e.Done) continue;
        e.Program->Abandon("waits forever: no other process is left that could signal what it waits for");
        finished(e);
      }
      break;
    }
    if (at > now) sim::Idle(at - now);
    // The time limit reached, by then or at that very moment: no process runs any more code, as a
    // lone process's sleep that ends at the limit ends it there.
    if (sim::TimeIsUp()) {
      endAll();
      break;
    }
    next->Started = true;
    if (next->Program->Step()) finished(*next);
    if (sim::TimeIsUp()) {
      endAll();
      break;
    }
  }
}

}  // namespace korvel::emu
