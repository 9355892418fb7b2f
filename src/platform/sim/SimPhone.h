// The simulated phone: the host backend of the platform seam.
//
// It implements every operation of platform/Platform.h over plain, explicit
// state that tests, the emulator and the tools set up and inspect:
//   - sparse physical memory (pages that no one backed cannot be mapped);
//   - the clock register blocks and control words, with every access recorded;
//   - the tick and idle counters, and simulated time with a load: time
//     passes only while the phone's code sleeps;
//   - every platform call and message box, recorded in order (the latest
//     of them: the records are bounded, so that memory does not grow with
//     the length of a run);
//   - fault injection: any operation can be made to fail on its n-th call;
//   - the reservations, mappings and heap blocks still live.
// One phone per process; Reset() gives a fresh one. Windows (w1, w2, ...),
// I/O mappings (io1, ...) and heap blocks (h1, ...) are numbered from 1 after
// each Reset, in the order they are made.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The latest records of one kind, at most a fixed number of them: the
// oldest is dropped when a new one would pass it. Total() counts every record
// since the last clear; the ones kept are the last size() of them.
template <typename T>
class History {
 public:
  explicit History(size_t capacity) : capacity_(capacity) {}
  void push_back(T item) {
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(item));
    ++total_;
  }
  void clear() {
    items_.clear();
    total_ = 0;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  size_t Capacity() const { return capacity_; }
  uint64_t Total() const { return total_; }
  uint64_t Dropped() const { return total_ - items_.size(); }
  bool operator==(const std::vector<T>& other) const {
    return std::equal(items_.begin(), items_.end(), other.begin(), other.end());
  }
  // Record number n (counted from 0 since the last clear), if it is still kept.
  const T* Find(uint64_t n) const { return n >= Dropped() && n < total_ ? &items_[n - Dropped()] : nullptr; }

 private:
  std::deque<T> items_;
  size_t capacity_;
  uint64_t total_ = 0;
};

enum class Op : uint8_t {
  VirtualAlloc,
  VirtualCopy,
  VirtualFree,
  MmMapIoSpace,
  MmUnmapIoSpace,
  MessageBox,
  Wsprintf,
  Sleep,
  GetTickCount,
  GetIdleTime,
  Malloc,
  Free,
};
inline constexpr size_t kOpCount = 12;
const char* OpName(Op op);

struct Call {
  Op op;
  bool failed;           // made to fail by fault injection
  std::string text;      // the call as one line, e.g. "VirtualFree(w1, 0, 0x8000) -> 1"
};

struct MessageBoxShown {
  uintptr_t owner;
  std::u16string text;
  std::u16string caption;
  uint32_t style;
};

struct RegisterAccess {
  uint32_t address;  // physical address accessed
  uint8_t width;     // bytes
  bool write;
  uint32_t value;    // value stored, or value loaded
};

// Known register ranges of the phone.
struct RegisterRange {
  const char* name;
  uint32_t base;
  uint32_t bytes;
};
const std::vector<RegisterRange>& RegisterRanges();

// A fresh phone: no physical memory, registers and counters zero, logs empty,
// no faults armed, nothing live. Live resources of the previous phone are dropped.
void Reset();

// --- Physical memory ---------------------------------------------------
inline constexpr uint32_t kPageBytes = 4096;
// Backs every page that [address, address + count) touches (zero-filled when
// new) and copies the bytes in.
void LoadMemory(uint32_t address, const void* bytes, size_t count);
// Backs the pages of [address, address + count) without changing their bytes.
// The host maps physical memory as it is backed: if its address space cannot
// hold them all, none of the new pages is backed.
void BackMemory(uint32_t address, size_t count);
bool IsBacked(uint32_t address);
std::vector<uint32_t> BackedPages();  // page base addresses, ascending
// Bytes of backed memory (unbacked bytes read as 0); for tests and tools.
std::vector<uint8_t> PeekMemory(uint32_t address, size_t count);
uint8_t PeekByte(uint32_t address);
// Marks bytes as memory that ignores writes (as ROM does): whatever is
// written to them through a window is undone when the window is released.
void SetReadOnly(uint32_t address, size_t count);
// Host view of a backed physical page (its own 4 KiB: consecutive pages need
// not lie side by side on the host), for tools that alias it; null if unbacked.
uint8_t* PageHostAddress(uint32_t pageBase);
// Bytes of backed memory whose content is not known, such as the rest of a
// page that a memory dump covers only in part. They read as 0, so a reader
// that can see the accesses (the emulator) reports them with NoteRead, and
// the reads of unknown bytes are recorded.
struct ByteRange {
  uint32_t begin;
  uint64_t end;  // one past the last byte
};
void SetUnknown(uint32_t address, size_t count);
bool HasUnknownBytes(uint32_t pageBase);
void NoteRead(uint32_t address, size_t count);
std::vector<ByteRange> UnknownReads();  // merged and ascending; cleared by ClearRecords

// --- Registers ---------------------------------------------------------
uint32_t Register(uint32_t address);
void SetRegister(uint32_t address, uint32_t value);
// One register access as the hardware sees it. Accesses that are not aligned
// 32-bit ones, or outside every register range, are recorded as faults and
// do nothing (a load gives 0).
uint32_t AccessRegister(uint32_t address, uint8_t width, bool write, uint32_t value);
const History<RegisterAccess>& RegisterLog();  // the latest kRecordsKept

// --- I/O mappings (for the emulator, which maps them into its own space) ---
struct IoMapping {
  uint32_t id;
  uintptr_t host;    // what PlatMmMapIoSpace returned
  uint32_t physical;
  uint32_t bytes;
};
std::vector<IoMapping> LiveIoMappings();
// The physical address behind a host pointer into a live I/O mapping, or false.
bool IoPhysicalAddress(const volatile void* host, uint32_t* physical);

// --- Counters -----------------------------------------------------------
// Each sleep advances the tick counter by its milliseconds.
void SetTickCount(uint32_t milliseconds);
void SetIdleTime(uint32_t milliseconds);

// --- Simulated time and load --------------------------------------------
// Time passes only while the phone's code sleeps: a sleep of S ms advances
// the tick counter and the simulated time by S. With a load set, the phone
// also has work to do: from each step's time on it demands that many kHz of
// CPU, and during a sleep at a clock of f kHz (CPUClockKHz) with demand D the
// idle counter advances by S - round(S x min(1, D / f)); with no clock (f of
// 0 or less) it does not advance while there is demand. A sleep across a
// step is taken piece by piece and rounded once. Without a load (after
// Reset) the idle counter stays where it is.
struct DemandStep {
  uint64_t AtMs;  // simulated time from which the demand holds
  uint32_t KHz;

  bool operator==(const DemandStep&) const = default;
};
// Simulated time back to 0, with no load, no limit and empty time records.
// Reset does the same.
void StartTime();
// The load from now on: steps by ascending time, the demand 0 before the first.
void SetLoad(std::vector<DemandStep> steps);
bool HasLoad();
const std::vector<DemandStep>& LoadSteps();
// Sleeps end at `ms` of simulated time (0: no limit): a sleep that would
// pass it is cut there, and from then on TimeIsUp() and no time passes.
void SetTimeLimit(uint64_t ms);
bool TimeIsUp();
bool HasTimeLimit();
uint64_t SimulatedTime();  // ms since StartTime
// A sleep in two halves, for a scheduler of several programs (the emulator):
// the call recorded when it is made (false when fault injection makes it
// fail: it then returns at once), and the time passed once every program
// waits. Idle passes `ms` as a sleep does, cut at the time limit, taken in
// pieces of at most 2^32 - 1 ms; PlatSleep is RecordSleep, then Idle.
bool RecordSleep(uint32_t ms);
void Idle(uint64_t ms);
// The demand at a simulated time, in kHz.
uint32_t DemandKHz(uint64_t atMs);
// The CPU clock that the clock registers give now, in kHz, as the library
// computes it: the active bank's source (the crystal or a PLL's L value x
// 19200 kHz, the product modulo 2^32) divided by its divider field + 1, as a
// signed division; 0 for a source that names no clock.
int32_t CPUClockKHz();

// What simulated time saw since StartTime.
struct ClockChange {
  uint64_t AtMs;
  int32_t FromKHz, ToKHz;
  uint64_t TickReadsBefore;  // reads of the tick counter made before it
};
struct TickRead {  // a read of the tick counter, with the idle counter and the clock at that time
  uint64_t AtMs;
  uint32_t Tick, Idle;
  int32_t ClockKHz;
};
// The load of the period between two reads of the counters, as
// KVL_GetCPULoad computes it: 100 when no tick passed.
int32_t PeriodLoad(const TickRead& before, const TickRead& after);

// A sample: a read of the tick counter after the first, with the load of
// the period since the read before.
struct Sample {
  uint64_t AtMs;     // when the period ended
  int32_t Load;      // of the period, in percent
  int32_t ClockKHz;  // the clock at its end
};
// A speed change as a program that samples the load sees it: what the clock
// went through between two reads of the tick counter (a speed setting's stop
// on PLL1 / 2 included), from the clock before the first change to the one
// after the last; none when they are the same.
struct SpeedChange {
  uint64_t AtMs;
  std::optional<int32_t> Load;  // of the last sample before it, when there was one
  int32_t FromKHz, ToKHz;
};

// A step function of simulated time (each value holds from its time on), kept
// in at most kBuckets buckets of equal width from time 0: each bucket that
// the value changed in holds the least and the greatest value the function
// took in it and the value at its end, so no peak is lost however long the
// run. When time outgrows the buckets their width doubles, pairs merged.
class StepSeries {
 public:
  static constexpr uint64_t kBuckets = 4096;
  struct Bucket {
    uint64_t Index;  // begins at Index x WidthMs()
    double Min, Max, Last;
  };
  StepSeries() = default;
  explicit StepSeries(double initial) : initial_(initial), last_(initial) {}
  // The value from atMs on; times never decrease.
  void Set(uint64_t atMs, double value);
  double Initial() const { return initial_; }
  uint64_t WidthMs() const { return width_; }
  const std::vector<Bucket>& Buckets() const { return buckets_; }  // by ascending index

 private:
  double initial_ = 0, last_ = 0;
  uint64_t width_ = 1;
  std::vector<Bucket> buckets_;
};

// Kept of the timeline and the sample list: the first so many.
inline constexpr size_t kTimelineKept = 1000;
inline constexpr size_t kSamplesKept = 4096;
inline constexpr size_t kClocksKept = 256;

// Running figures: memory does not grow with the length of the run.
struct TimeRecords {
  int32_t StartKHz = 0;                     // the clock at StartTime
  History<ClockChange> ClockChanges{4096};  // changes of CPUClockKHz by a register store, the latest
  History<TickRead> TickReads{4096};        // the latest
  std::map<int32_t, uint64_t> MsAtClock;    // kHz -> ms slept at that clock, for the first kClocksKept clocks
  uint64_t MsAtOtherClocks = 0;             // ms slept at any other
  double UnservedMHzSeconds = 0;            // demand above the clock, integrated over the sleeps
  uint64_t Samples = 0;
  double LoadSum = 0;                       // of the samples' loads
  int32_t LastLoad = 0;                     // of the last sample
  std::vector<Sample> FirstSamples;         // the first kSamplesKept
  uint64_t SpeedChanges = 0;
  std::vector<SpeedChange> Timeline;        // the first kTimelineKept speed changes
  std::optional<SpeedChange> Pending;       // since the last read, not yet counted
  StepSeries Clock;                         // CPUClockKHz in MHz
  StepSeries Load;                          // each sample's load over its period
};
const TimeRecords& Time();
// Time() with the speed change since the last read of the tick counter
// counted, as a report at the end of a run needs it.
TimeRecords TimeAtEnd();

// --- Records ------------------------------------------------------------
// Calls and register accesses kept: the latest so many.
inline constexpr size_t kRecordsKept = 1 << 16;
inline constexpr size_t kMessageBoxesKept = 1024;
inline constexpr size_t kFaultsKept = 1024;
const History<Call>& Calls();          // the latest kRecordsKept
std::vector<std::string> CallTexts();  // Calls() as their text lines
uint64_t CallCount(Op op);             // every call of op since ClearRecords, kept or not
const History<MessageBoxShown>& MessageBoxes();  // the latest kMessageBoxesKept
std::vector<std::u16string> MessageTexts();
// Misuse of the platform seen by the simulation (unknown pointers, bad
// register accesses, ...). A correct library leaves this empty.
const History<std::string>& Faults();  // the latest kFaultsKept
void ClearRecords();  // forget calls, messages, register accesses, reads of unknown bytes and faults

// --- Fault injection ----------------------------------------------------
// The nth call of `op` from now on (counted from 1) fails; with andLater,
// every later call of it fails too. Counters (GetTickCount, GetIdleTime)
// cannot fail on the phone and ignore this.
void FailCall(Op op, uint32_t nth, bool andLater = false);
void ClearFaultInjection();

// --- Live resources -----------------------------------------------------
size_t LiveReservations();   // windows reserved and not released
size_t LiveWindowMappings(); // of those, windows with physical memory mapped
size_t LiveHeapBlocks();

// --- Formatting ---------------------------------------------------------
// The formatted print's conversions: %d %i %u %x %X %c %% with 32-bit values.
// Writes into `out` (with terminating zero), returns the units written.
int32_t FormatWide(char16_t* out, const char16_t* format, const uint32_t* args, size_t argCount);
// The number of values a format consumes.
size_t FormatArgumentCount(const char16_t* format);
// Whether FormatWide takes the format: each conversion one of those letters
// right after the %, with no flags, width, precision or size.
bool IsPlainFormat(const char16_t* format);

std::string ToUtf8(const std::u16string& text);

}  // namespace sim
