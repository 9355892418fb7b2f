/*
 * Stands in for the phone's operating system and clock registers on the host, so that the library
 * can run, fail on request and be inspected afterwards. The Plat functions at the end follow one
 * path: build the call's text, ask ShouldFail whether an injected fault applies, check the
 * arguments, act on the single Phone object and record the outcome. Misuse goes to a list of
 * faults and does not stop the program, while a host that cannot supply a page or a heap block
 * ends it. Time moves only when Idle runs, normally from PlatSleep, and the CPU clock is worked
 * out from the register values whenever it is needed. Reset has to run before registers are used,
 * since it creates their entries.
 */
#include "platform/sim/SimPhone.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <set>

#include "hw/ClockRegs.h"
#include "platform/Platform.h"

namespace sim {
namespace {

// One past the last 32-bit address. It does not fit in 32 bits, so ends of ranges are computed and
// compared as uint64_t.
constexpr uint64_t kPhysicalSpace = 1ull << 32;

// One reserved host page. It begins unmapped, and PlatVirtualCopy fills in the physical page once;
// pageBase means something only while mapped is true.
struct Window {
  uint32_t id;
  bool mapped;
  uint32_t pageBase;  // physical page mapped into it
};

// Makes a later call of one operation fail. With armedAt 3 and nth 2, the operation's 5th call
// fails; with andLater set, the 6th and those after it fail too.
struct FaultRule {
  uint32_t armedAt;  // calls of the operation made before the rule was set
  uint32_t nth;
  bool andLater;
};

// The id is what call texts show, as in h1. Host addresses can differ from run to run, while the
// ids follow the order of allocation.
struct HeapBlock {
  uint32_t id;
};

// Physical memory is held in chunks, each a memory file of its own, made
// and mapped on the host only where the phone holds backed pages, so that
// the host's address space grows with what the phone holds rather than with
// all that it could address, and no file grows past one chunk (a limit on
// file sizes, ulimit -f, applies to memory files too). Windows map pages of
// a chunk's file again, so a window and the physical page share their bytes
// as on the phone.
struct PhysicalMemory {
  // Must stay a power of two and a multiple of the page size: addresses are split into chunk base
  // and offset by masking, and the offset is handed to mmap, which accepts only page-aligned ones.
  static constexpr uint32_t kChunkBytes = 1u << 20;

  // Owns a file descriptor and a mapping but has no destructor, so Release has to be called
  // exactly once before the chunk is forgotten.
  struct Chunk {
    int fd;
    uint8_t* host;
  };

  std::map<uint32_t, Chunk> chunks;  // chunk base -> its file and host mapping
  std::set<uint32_t> backed;  // page bases
  // Stores through a window do reach these bytes. The copy kept here is what RestoreReadOnly
  // writes back.
  std::map<uint32_t, uint8_t> readOnly;  // address -> the byte it keeps
  std::map<uint64_t, uint64_t> unknown;  // bytes of unknown content: begin -> end, disjoint
  // An index by page, so that HasUnknownBytes needs one lookup and no search through the ranges.
  std::set<uint32_t> unknownPages;       // pages that hold some of them

  void Clear() {
    for (const auto& [base, chunk] : chunks) Release(chunk);
    chunks.clear();
    backed.clear();
    readOnly.clear();
    unknown.clear();
    unknownPages.clear();
  }
  static void Release(const Chunk& chunk) {
    munmap(chunk.host, kChunkBytes);
    close(chunk.fd);
  }
  // A new chunk of zeros; false if the host cannot make or map it.
  static bool MakeChunk(Chunk& chunk) {
    // A file larger than the process may write would be refused with
    // SIGXFSZ, which ends the process: such a host holds no chunk at all.
    rlimit fileSize{};
    if (getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
        fileSize.rlim_cur < kChunkBytes) {
      return false;
    }
    // The new file is empty. ftruncate below gives it its length, and the bytes added that way
    // read as zero; touching a mapping beyond the end of its file would raise SIGBUS.
    chunk.fd = memfd_create("korvel-physical-memory", MFD_CLOEXEC);
    if (chunk.fd < 0) return false;
    void* host = MAP_FAILED;
    if (ftruncate(chunk.fd, kChunkBytes) == 0) {
      // MAP_SHARED is essential: with a private mapping a store would go to a copy, and the
      // windows that map the same file would not see it.
      host = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, chunk.fd, 0);
    }
    if (host == MAP_FAILED) {
      // The descriptor is closed here because the caller gets false and drops the chunk without
      // releasing it.
      close(chunk.fd);
      return false;
    }
    chunk.host = static_cast<uint8_t*>(host);
    return true;
  }
  // Backs the pages of [begin, end) (page bases), all or none: false, with
  // nothing new backed, if the host cannot make every chunk they lie in.
  bool Back(uint64_t begin, uint64_t end) {
    // Chunks made by this call alone, so that a failure part way removes these and leaves earlier
    // ones with their contents.
    std::vector<uint32_t> made;
    // Starts at the base of the chunk that holds begin. For [0x1FF000, 0x201000) the bases are
    // 0x100000 and 0x200000, so two chunks are needed for two pages.
    for (uint64_t base = begin & ~uint64_t{kChunkBytes - 1}; base < end; base += kChunkBytes) {
      if (chunks.count(static_cast<uint32_t>(base)) != 0) continue;
      Chunk chunk{};
      if (!MakeChunk(chunk)) {
        for (const uint32_t c : made) {
          Release(chunks[c]);
          chunks.erase(c);
        }
        return false;
      }
      chunks[static_cast<uint32_t>(base)] = chunk;
      made.push_back(static_cast<uint32_t>(base));
    }
    // Pages are marked only once every chunk exists, which is what makes the call all or none. The
    // end need not be a page base: a page that is only partly covered is still marked.
    for (uint64_t page = begin; page < end; page += kPageBytes) backed.insert(static_cast<uint32_t>(page));
    return true;
  }
  // The file of a backed address's chunk and the address's offset in it.
  int FileOf(uint32_t address, off_t* offset) const {
    *offset = static_cast<off_t>(address & (kChunkBytes - 1));
    // at() throws for a chunk that does not exist, so callers check IsBacked first.
    return chunks.at(address & ~(kChunkBytes - 1)).fd;
  }
  // The host byte of a backed address; valid to the end of its page.
  uint8_t* Host(uint32_t address) const {
    return chunks.at(address & ~(kChunkBytes - 1)).host + (address & (kChunkBytes - 1));
  }
  // Undoes writes to read-only bytes of one page.
  void RestoreReadOnly(uint32_t pageBase) {
    for (auto it = readOnly.lower_bound(pageBase); it != readOnly.end() && it->first < pageBase + 4096; ++it) {
      *Host(it->first) = it->second;
    }
  }
};

// The whole state of the simulated phone. Reset returns it to the start, ClearRecords empties just
// the logs, and StartTime restarts just the simulated time and the load.
struct Phone {
  PhysicalMemory memory;
  // Reset enters a zero for each word of the known ranges, and the setters refuse other addresses,
  // so the map holds registers only.
  std::map<uint32_t, uint32_t> registers;  // word address -> value
  History<RegisterAccess> registerLog{kRecordsKept};
  std::map<uintptr_t, Window> windows;     // host address -> window
  std::map<uintptr_t, IoMapping> ioMappings;
  std::map<uintptr_t, HeapBlock> heap;
  History<Call> calls{kRecordsKept};
  uint64_t callsOf[kOpCount] = {};  // since ClearRecords
  History<MessageBoxShown> messageBoxes{kMessageBoxesKept};
  History<std::string> faults{kFaultsKept};
  std::map<uint64_t, uint64_t> unknownReads;  // begin -> end, disjoint
  std::vector<FaultRule> rules[kOpCount];
  // Calls since Reset. Unlike callsOf it is not touched by ClearRecords, because the rules hold
  // positions in this count and would otherwise fire at the wrong call.
  uint32_t opCalls[kOpCount] = {};
  // The tick and idle counters are 32 bits wide and wrap as on the phone; the simulated time, now,
  // is 64 bits wide and is what limits and load steps are measured against.
  uint32_t tick = 0;
  uint32_t idle = 0;
  // Simulated time (StartTime).
  uint64_t now = 0;
  uint64_t limit = 0;  // 0: none
  // While this is set, Idle lets no more time pass. When it is clear and a limit is set, now is
  // below the limit, and Idle relies on that for its subtraction.
  bool timeUp = false;
  // Tells a load with no steps from no load at all: with the first, sleeping counts as idle time;
  // with the second, the idle counter stays as it was set.
  bool hasLoad = false;
  std::vector<DemandStep> load;
  TimeRecords time;
  uint32_t nextWindowId = 1, nextIoId = 1, nextHeapId = 1;
};

// The object is made on first use and is not deleted, so it is there for code that runs during
// static initialisation or at exit.
Phone& ThePhone() {
  static Phone* phone = [] {
    return new Phone;
  }();
  return *phone;
}

const std::vector<RegisterRange> kRegisterRanges = {
    {"ClkSwitchRegs", 0xC0100100, 48},
    {"PLLRegs", 0xA8600300, 256},
    {"CtlWordA", 0xA8240800, 4},
    {"CtlWordB", 0xA8250800, 4},
};

// The whole span has to lie within one range. A 4-byte access at 0xC010012C ends exactly at the
// end of the 48-byte range at 0xC0100100 and is found; 8 bytes there give null. The 64-bit count
// makes the sum 64-bit, so it cannot wrap.
const RegisterRange* FindRange(uint32_t address, uint64_t bytes) {
  for (const auto& r : kRegisterRanges) {
    if (address >= r.base && address + bytes <= uint64_t{r.base} + r.bytes) return &r;
  }
  return nullptr;
}

// Zero is a bare 0 with no prefix, which matches the "-> 0" written in the call texts.
std::string Hex(uint64_t v) {
  if (v == 0) return "0";
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// A null pointer gives the word null without quotes, so it can be told from a text that reads
// "null".
std::string Quoted(const char16_t* text) {
  if (text == nullptr) return "null";
  std::string quoted = "\"";
  quoted += ToUtf8(std::u16string(text));
  quoted += '"';
  return quoted;
}

// Only takes a note. The caller still has to choose its result and return.
void Fault(const std::string& what) { ThePhone().faults.push_back(what); }

// Adds [begin, end) to a set of disjoint ranges, merging those it touches.
void AddRange(std::map<uint64_t, uint64_t>& ranges, uint64_t begin, uint64_t end) {
  // Callers may pass a clipped range that came out empty or reversed; it must not enter the map.
  if (begin >= end) return;
  // The first range that begins after begin. Only the one before it can reach back over begin, so
  // one step back is enough.
  auto it = ranges.upper_bound(begin);
  if (it != ranges.begin() && std::prev(it)->second >= begin) --it;
  // Absorbs each range that overlaps or touches. With [10, 20) and [30, 40) stored, adding [20,
  // 30) first takes in the lower range, then the upper, and leaves the single range [10, 40).
  while (it != ranges.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(begin, end);
}

// Counts the call of `op` and tells whether fault injection makes it fail.
bool ShouldFail(Op op) {
  Phone& p = ThePhone();
  const auto i = static_cast<size_t>(op);
  // Counted whether or not rules exist, so that a rule set later starts from the right position.
  // The first call is number 1.
  const uint32_t n = ++p.opCalls[i];
  for (const FaultRule& rule : p.rules[i]) {
    // Calls since the rule was set, this one included: a rule armed after 3 calls sees 1 at the
    // 4th.
    const uint32_t since = n - rule.armedAt;
    if (since == rule.nth || (rule.andLater && since > rule.nth)) return true;
  }
  return false;
}

// The failed flag marks injected failures only. A call refused for its arguments, or for lack of
// memory at the physical address, is recorded with the flag clear and its result in the text.
void Record(Op op, bool failed, std::string text) {
  Phone& p = ThePhone();
  ++p.callsOf[static_cast<size_t>(op)];
  p.calls.push_back(Call{op, failed, std::move(text)});
}

// Gives w and the id for a live reservation, 0 for null, and a question mark with the address for
// anything else. Call it before the window is erased, or the id is lost.
std::string WindowName(uintptr_t host) {
  auto& windows = ThePhone().windows;
  auto it = windows.find(host);
  if (it == windows.end()) return host == 0 ? "0" : std::string("?").append(Hex(host));
  return std::string("w").append(std::to_string(it->second.id));
}

// An I/O mapping takes one host page whatever its byte count, so kPageBytes is the right length
// for both kinds.
void DropLiveResources(Phone& p) {
  for (auto& [host, w] : p.windows) munmap(reinterpret_cast<void*>(host), kPageBytes);
  for (auto& [host, m] : p.ioMappings) munmap(reinterpret_cast<void*>(host), kPageBytes);
  for (auto& [host, b] : p.heap) std::free(reinterpret_cast<void*>(host));
  p.windows.clear();
  p.ioMappings.clear();
  p.heap.clear();
}

// The speed change since the last read of the tick counter, counted.
void CountSpeedChange(TimeRecords& time) {
  if (!time.Pending) return;
  // Several stores can cancel out between two tick reads. A change that ends at the speed it began
  // with is dropped without being counted.
  if (time.Pending->FromKHz != time.Pending->ToKHz) {
    // The timeline stops growing at its limit, but the count below goes on.
    if (time.Timeline.size() < kTimelineKept) time.Timeline.push_back(*time.Pending);
    ++time.SpeedChanges;
  }
  time.Pending.reset();
}

// Records a change of the CPU clock from `before` by a register store.
void NoteClock(int32_t before) {
  // Worked out from the registers as they are after the store, so the caller must have taken
  // before ahead of it.
  const int32_t after = CPUClockKHz();
  Phone& p = ThePhone();
  // Most register stores need not affect the CPU clock; those that leave it equal leave no trace
  // in the time records.
  if (after == before) return;
  TimeRecords& time = p.time;
  time.ClockChanges.push_back(ClockChange{p.now, before, after, time.TickReads.Total()});
  time.Clock.Set(p.now, after / 1000.0);
  if (time.Pending) {
    // Stores made before the next tick read count as one change. Going from 100000 to 200000 to
    // 300000 kHz gives one pending change from 100000 to 300000, with the time and load of its
    // first step.
    time.Pending->ToKHz = after;
    return;
  }
  // Stays empty until two tick reads have produced a sample, so that a missing load is not taken
  // for a load of 0.
  std::optional<int32_t> load;
  if (time.Samples != 0) load = time.LastLoad;
  time.Pending = SpeedChange{p.now, load, before, after};
}

// A read of the tick counter: a sample of the load from the second on.
void NoteTickRead(const TickRead& read) {
  TimeRecords& time = ThePhone().time;
  // A tick read ends the period in which clock changes are gathered into one, so the pending
  // change is settled here.
  CountSpeedChange(time);
  if (time.TickReads.Total() != 0) {
    // This refers to an element inside the history, so the new read is appended only after the
    // last use of it.
    const TickRead& before = time.TickReads.back();
    const int32_t load = PeriodLoad(before, read);
    if (time.FirstSamples.size() < kSamplesKept) time.FirstSamples.push_back(Sample{read.AtMs, load, read.ClockKHz});
    ++time.Samples;
    // The sum takes the load as computed, which can fall outside 0 to 100 when the counters were
    // set by hand; only the series below is clamped.
    time.LoadSum += load;
    time.LastLoad = load;
    // Each sample's load holds over its period; the first from time 0.
    time.Load.Set(time.Samples == 1 ? 0 : before.AtMs, std::clamp(load, 0, 100));
  }
  time.TickReads.push_back(read);
}

// The index of the load step in force at `atMs`, or load.size() before the first.
size_t StepAt(const std::vector<DemandStep>& load, uint64_t atMs) {
  // Finds the first step later than atMs; the one before it is in force. With steps at 10 and 50,
  // time 9 gives 2 (none), 10 gives 0 and 50 gives 1. Steps must be sorted, and of several at one
  // time the last wins.
  const auto after = std::upper_bound(load.begin(), load.end(), atMs,
                                      [](uint64_t t, const DemandStep& s) { return t < s.AtMs; });
  return after == load.begin() ? load.size() : static_cast<size_t>(after - load.begin()) - 1;
}

// Time passes by `ms` while the code sleeps: the counters, the time spent at
// the clock, and with a load the idle time and the work not served.
void PassTime(uint32_t ms) {
  Phone& p = ThePhone();
  // Read once for the whole interval: nothing in this function stores to a register, so the clock
  // cannot change within it.
  const int32_t clock = CPUClockKHz();
  const uint64_t f = clock > 0 ? static_cast<uint64_t>(clock) : 0;
  // Busy time in ms x f (or whole ms with no clock): at most ms x f < 2^63,
  // as ms < 2^32 and f < 2^31.
  uint64_t busy = 0;
  uint64_t busyMs = 0;
  if (p.hasLoad) {
    uint64_t t = p.now;
    const uint64_t end = p.now + ms;
    size_t step = StepAt(p.load, t);
    // Cuts the interval at the load steps, so that demand is constant within each piece.
    while (t < end) {
      // With no step in force yet, the next one is the first. With an empty load, index 0 is out
      // of range and the whole interval becomes one piece without demand.
      const size_t next = step == p.load.size() ? 0 : step + 1;
      uint64_t pieceEnd = end;
      // Two steps at the same time give a piece of length zero. It adds nothing, but step still
      // moves on, so the loop ends and the later step takes effect.
      if (next < p.load.size() && p.load[next].AtMs < pieceEnd) pieceEnd = p.load[next].AtMs;
      const uint64_t demand = step == p.load.size() ? 0 : p.load[step].KHz;
      const uint64_t piece = pieceEnd - t;
      if (f == 0) {
        // Without a known clock there is no speed to divide by, so any demand keeps the CPU busy
        // for the whole piece.
        busyMs += demand > 0 ? piece : 0;
      } else {
        // The CPU cannot do more than its clock allows. What exceeds it is added to the unserved
        // work just below and is not carried over to later pieces.
        busy += piece * std::min(demand, f);
      }
      // kHz x ms (each below 2^32) is 10^-6 MHz x s.
      if (demand > f) p.time.UnservedMHzSeconds += static_cast<double>(piece * (demand - f)) * 1e-6;
      t = pieceEnd;
      step = next < p.load.size() && p.load[next].AtMs <= t ? next : step;
    }
    // At 400000 kHz, a demand of 100000 kHz for 10 ms gives busy 1000000, and (2000000 + 400000) /
    // 800000 is 3: the exact 2.5 ms is rounded up and 7 ms are idle. As busy is at most ms x f,
    // busyMs cannot exceed ms and the subtraction below cannot wrap.
    if (f != 0) busyMs = (2 * busy + f) / (2 * f);  // rounded half up
    p.idle += static_cast<uint32_t>(ms - busyMs);
  }
  p.tick += ms;
  p.now += ms;
  if (ms != 0) {
    // Once the table holds kClocksKept clocks, time at further ones goes into a common sum, so the
    // total of both still equals the time passed.
    auto& atClock = p.time.MsAtClock;
    if (const auto it = atClock.find(clock); it != atClock.end()) it->second += ms;
    else if (atClock.size() < kClocksKept) atClock.emplace(clock, ms);
    else p.time.MsAtOtherClocks += ms;
  }
}

// A page without access rights: it takes up an address that no other live mapping can have, which
// makes it usable as a key, and a direct load or store through it traps. Running out of host
// address space is not a failure of the phone, so it aborts and does not return null.
void* ReserveHostPage() {
  void* page = mmap(nullptr, kPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) { std::perror("mmap window"); std::abort(); }
  return page;
}

}  // namespace

const char* OpName(Op op) {
  // Indexed by the value of Op, so the names must stay in the order of that enumeration.
  static const char* const names[kOpCount] = {
      "VirtualAlloc", "VirtualCopy", "VirtualFree", "MmMapIoSpace", "MmUnmapIoSpace", "MessageBox",
      "Wsprintf",     "Sleep",       "GetTickCount", "GetIdleTime", "Malloc",          "Free"};
  return names[static_cast<size_t>(op)];
}

const std::vector<RegisterRange>& RegisterRanges() { return kRegisterRanges; }

// The order matters. Windows and blocks go before the memory behind them, and the registers are
// filled before StartTime, which computes the starting clock from them.
void Reset() {
  Phone& p = ThePhone();
  DropLiveResources(p);
  p.memory.Clear();
  p.registers.clear();
  for (const auto& r : kRegisterRanges) {
    for (uint32_t a = r.base; a < r.base + r.bytes; a += 4) p.registers[a] = 0;
  }
  ClearRecords();
  ClearFaultInjection();
  // Done after the rules are cleared: a rule holds a position in this count and would be
  // meaningless once it restarts.
  for (auto& n : p.opCalls) n = 0;
  p.tick = p.idle = 0;
  p.nextWindowId = p.nextIoId = p.nextHeapId = 1;
  StartTime();
}

// --- Physical memory ---

void BackMemory(uint32_t address, size_t count) {
  // Without this check, a count of 0 at an address inside a page would still back that page.
  if (count == 0) return;
  const uint64_t end = std::min(uint64_t{address} + count, kPhysicalSpace);
  // Rounds down to the page, so with 4 KB pages 2 bytes at 0x1FFF back the pages at 0x1000 and
  // 0x2000. Pages that are already backed keep their contents.
  ThePhone().memory.Back(address & ~uint64_t{kPageBytes - 1}, end);  // none if the host's address space is full
}

void LoadMemory(uint32_t address, const void* bytes, size_t count) {
  // A block that would run past the end is refused as a whole, before anything is copied.
  if (uint64_t{address} + count > kPhysicalSpace) {
    Fault("LoadMemory past the end of physical memory");
    return;
  }
  BackMemory(address, count);
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (uint64_t a = address, end = uint64_t{address} + count; a < end;) {
    // Copies page by page, since Host is promised only to the end of a page and each page needs
    // its own check.
    const uint64_t pageEnd = (a & ~uint64_t{kPageBytes - 1}) + kPageBytes;
    const size_t chunk = static_cast<size_t>(std::min(end, pageEnd) - a);
    // BackMemory reports nothing, so its success is checked here. Bytes copied to earlier pages
    // stay there when this returns.
    if (!IsBacked(static_cast<uint32_t>(a))) {
      Fault("LoadMemory: no host memory for the page at " + Hex(a & ~uint64_t{kPageBytes - 1}));
      return;
    }
    std::memcpy(ThePhone().memory.Host(static_cast<uint32_t>(a)), from + (a - address), chunk);
    a += chunk;
  }
}

bool IsBacked(uint32_t address) {
  return ThePhone().memory.backed.count(address & ~(kPageBytes - 1)) != 0;
}

std::vector<uint32_t> BackedPages() {
  const auto& backed = ThePhone().memory.backed;
  return {backed.begin(), backed.end()};
}

// Bytes outside backed memory or past the end of the address space read as 0. Nothing is entered
// in the unknown reads, so a test can look without changing what it looks at.
std::vector<uint8_t> PeekMemory(uint32_t address, size_t count) {
  std::vector<uint8_t> bytes(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t a = uint64_t{address} + i;
    if (a < kPhysicalSpace && IsBacked(static_cast<uint32_t>(a))) {
      bytes[i] = *ThePhone().memory.Host(static_cast<uint32_t>(a));
    }
  }
  return bytes;
}

uint8_t PeekByte(uint32_t address) { return PeekMemory(address, 1)[0]; }

// Keeps the bytes as they are at this moment, so contents must be loaded first. A LoadMemory
// afterwards would change the bytes but not the kept copies, and these would come back when a
// window on the page is freed.
void SetReadOnly(uint32_t address, size_t count) {
  Phone& p = ThePhone();
  BackMemory(address, count);
  for (size_t i = 0; i < count && uint64_t{address} + i < kPhysicalSpace; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (IsBacked(a)) p.memory.readOnly[a] = *p.memory.Host(a);
  }
}

// Only marks the bytes; their contents stay as they are. NoteRead later compares reads with these
// marks.
void SetUnknown(uint32_t address, size_t count) {
  PhysicalMemory& m = ThePhone().memory;
  const uint64_t end = std::min<uint64_t>(uint64_t{address} + count, kPhysicalSpace);
  if (address >= end) return;
  BackMemory(address, static_cast<size_t>(end - address));
  AddRange(m.unknown, address, end);
  for (uint64_t page = address & ~uint64_t{kPageBytes - 1}; page < end; page += kPageBytes)
    m.unknownPages.insert(static_cast<uint32_t>(page));
}

bool HasUnknownBytes(uint32_t pageBase) {
  return ThePhone().memory.unknownPages.count(pageBase & ~(kPageBytes - 1)) != 0;
}

void NoteRead(uint32_t address, size_t count) {
  Phone& p = ThePhone();
  const auto& unknown = p.memory.unknown;
  const uint64_t end = uint64_t{address} + count;
  // The range that contains the address begins at or before it, hence the step back.
  auto it = unknown.upper_bound(address);
  if (it != unknown.begin()) --it;
  // Notes only the overlap: with [100, 200) unknown, a read of 4 bytes at 198 adds [198, 200). If
  // the range stepped back to ends before the address, the clipped range is reversed and AddRange
  // ignores it.
  for (; it != unknown.end() && it->first < end; ++it)
    AddRange(p.unknownReads, std::max<uint64_t>(it->first, address), std::min(it->second, end));
}

std::vector<ByteRange> UnknownReads() {
  std::vector<ByteRange> out;
  // A begin always fits in 32 bits, but an end can be 2^32 and keeps its 64 bits.
  for (const auto& [begin, end] : ThePhone().unknownReads) out.push_back({static_cast<uint32_t>(begin), end});
  return out;
}

// Accepts an address anywhere in the page and returns the page's start, or null where the phone
// has no memory.
uint8_t* PageHostAddress(uint32_t pageBase) {
  if (!IsBacked(pageBase)) return nullptr;
  return ThePhone().memory.Host(pageBase & ~(kPageBytes - 1));
}

// --- Registers ---

uint32_t Register(uint32_t address) {
  // Looks up without inserting. An address that is not a register gives 0, with no fault and no
  // log entry.
  auto& regs = ThePhone().registers;
  auto it = regs.find(address);
  return it == regs.end() ? 0 : it->second;
}

// For setting up the phone from outside: the store is left out of the register log, but a change
// of the CPU clock that it causes is still recorded.
void SetRegister(uint32_t address, uint32_t value) {
  if (FindRange(address, 4) == nullptr || (address & 3) != 0) {
    Fault("SetRegister of " + Hex(address) + ": not a register");
    return;
  }
  const int32_t before = CPUClockKHz();
  ThePhone().registers[address] = value;
  NoteClock(before);
}

// The register path behind PlatRegRead32 and PlatRegWrite32. A refused load gives 0 and a refused
// store changes nothing, but both are logged as well as reported as faults.
uint32_t AccessRegister(uint32_t address, uint8_t width, bool write, uint32_t value) {
  Phone& p = ThePhone();
  const bool valid = width == 4 && (address & 3) == 0 && FindRange(address, 4) != nullptr;
  uint32_t result = write ? value : 0;
  if (!valid) {
    Fault(std::string(write ? "register store" : "register load") + " of " + std::to_string(width) +
          " bytes at " + Hex(address) + ": only aligned 32-bit accesses to registers are allowed");
  } else if (write) {
    // Must be read before the store, as NoteClock compares it with the clock computed afterwards.
    const int32_t before = CPUClockKHz();
    p.registers[address] = value;
    NoteClock(before);
  } else {
    result = p.registers[address];
  }
  p.registerLog.push_back(RegisterAccess{address, width, write, result});
  return result;
}

const History<RegisterAccess>& RegisterLog() { return ThePhone().registerLog; }

std::vector<IoMapping> LiveIoMappings() {
  std::vector<IoMapping> live;
  for (const auto& [host, m] : ThePhone().ioMappings) live.push_back(m);
  return live;
}

// Translates a pointer into a live mapping back to the register address: 8 bytes into a mapping of
// 0xA8600300 is 0xA8600308. The bound is the byte count asked for, not the host page, and
// *physical is left alone when false is returned.
bool IoPhysicalAddress(const volatile void* host, uint32_t* physical) {
  const auto address = reinterpret_cast<uintptr_t>(host);
  for (const auto& [base, m] : ThePhone().ioMappings) {
    if (address >= base && address < base + m.bytes) {
      *physical = m.physical + static_cast<uint32_t>(address - base);
      return true;
    }
  }
  return false;
}

// --- Counters ---

void SetTickCount(uint32_t milliseconds) { ThePhone().tick = milliseconds; }
void SetIdleTime(uint32_t milliseconds) { ThePhone().idle = milliseconds; }

// --- Simulated time ---

void StartTime() {
  // Leaves the tick and idle counters and the registers as they are. The starting clock is taken
  // from the registers, so set those first if the run should begin at a given speed.
  Phone& p = ThePhone();
  p.now = 0;
  p.limit = 0;
  p.timeUp = false;
  p.hasLoad = false;
  p.load.clear();
  p.time = TimeRecords{};
  p.time.StartKHz = CPUClockKHz();
  p.time.Clock = StepSeries(p.time.StartKHz / 1000.0);
}

void SetLoad(std::vector<DemandStep> steps) {
  Phone& p = ThePhone();
  const auto earlier = [](const DemandStep& a, const DemandStep& b) { return a.AtMs < b.AtMs; };
  // A trace comes in order; sorting would take as much memory again.
  if (!std::is_sorted(steps.begin(), steps.end(), earlier)) std::stable_sort(steps.begin(), steps.end(), earlier);
  // The steps are in order by now, which StepAt needs for its binary search. Steps with equal
  // times keep the order in which they were given.
  p.load = std::move(steps);
  p.hasLoad = true;
}

bool HasLoad() { return ThePhone().hasLoad; }
const std::vector<DemandStep>& LoadSteps() { return ThePhone().load; }

void SetTimeLimit(uint64_t ms) {
  Phone& p = ThePhone();
  p.limit = ms;
  // A limit of 0 removes the limit; one that has already been reached takes effect at once.
  p.timeUp = ms != 0 && p.now >= ms;
}

bool TimeIsUp() { return ThePhone().timeUp; }
bool HasTimeLimit() { return ThePhone().limit != 0; }

// Records the call without letting time pass. The result is false for an injected failure, and
// PlatSleep then skips Idle.
bool RecordSleep(uint32_t milliseconds) {
  const std::string args = "Sleep(" + std::to_string(milliseconds) + ")";
  const bool failed = ShouldFail(Op::Sleep);
  Record(Op::Sleep, failed, args);
  return !failed;
}

void Idle(uint64_t milliseconds) {
  Phone& p = ThePhone();
  if (p.timeUp) return;
  uint64_t ms = milliseconds;
  // Stops exactly at the limit: with limit 100 and now 90, a sleep of 50 passes 10. The difference
  // cannot wrap, as time is not up and so now is below the limit.
  if (p.limit != 0 && p.limit - p.now < ms) ms = p.limit - p.now;
  while (ms != 0) {
    // PassTime takes 32 bits, so a longer stretch is passed in pieces of at most 2^32 - 1 ms.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
    PassTime(piece);
    ms -= piece;
  }
  p.timeUp = p.limit != 0 && p.now >= p.limit;
}
uint64_t SimulatedTime() { return ThePhone().now; }

uint32_t DemandKHz(uint64_t atMs) {
  const auto& load = ThePhone().load;
  const size_t step = StepAt(load, atMs);
  return step == load.size() ? 0 : load[step].KHz;
}

// Follows the clock setting through the registers: the select bit picks a bank, and the bank's
// field gives a source and a divider. A result of 0 means that the source is not one whose speed
// is known here, and callers must allow for it before dividing.
int32_t CPUClockKHz() {
  const uint32_t select = Register(kClkSwitchRegsPhys + 4 * kBankSelWord);
  const uint32_t banks = Register(kClkSwitchRegsPhys + 4 * kSrcDivWord);
  // Both banks share one word with the same layout, so moving the field positions by kBank1Shift
  // reads the other bank.
  const uint32_t shift = (select & kBankSelBit) != 0 ? 0 : kBank1Shift;
  const uint32_t source = (banks >> (shift + kBankSourceShift)) & kBankSourceMask;
  // The field holds the divisor less one: 0 leaves the source as it is and 1 halves it. The
  // divisor is therefore at least 1.
  const int32_t divisor = static_cast<int32_t>((banks >> (shift + kBankDividerShift)) & kBankDividerMask) + 1;
  if (source == kSourceCrystal) return static_cast<int32_t>(kReferenceKHz) / divisor;
  if (source > kSourcePLL0) return 0;
  // The selector's code for PLL 0 is not its number, so it is translated; the other codes that get
  // this far are used as the PLL number directly.
  const uint32_t pll = source == kSourcePLL0 ? 0 : source;
  const uint32_t output = Register(kPLLRegsPhys + kPLLStrideBytes * pll + kLValueOffsetBytes) * kReferenceKHz;
  return static_cast<int32_t>(output) / divisor;
}

const TimeRecords& Time() { return ThePhone().time; }

// Works on a copy: the pending change is counted in the result, while the live records keep it
// open and may still extend it.
TimeRecords TimeAtEnd() {
  TimeRecords time = ThePhone().time;
  CountSpeedChange(time);
  return time;
}

int32_t PeriodLoad(const TickRead& before, const TickRead& after) {
  // The unsigned difference is right across a wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks. With 8 of
  // them idle the load is 100 - 800 / 32 = 75.
  const auto ticks = static_cast<int32_t>(after.Tick - before.Tick);
  // No time between the reads, or a counter that was set back, counts as full load and avoids a
  // division by zero.
  if (ticks <= 0) return 100;
  const auto idle = static_cast<int32_t>(after.Idle - before.Idle);
  // The product is 64-bit because 100 times a 32-bit idle time can overflow. The quotient is cut
  // towards zero, so 1 idle tick in 3 gives 100 - 33 = 67.
  return static_cast<int32_t>(100 - int64_t{100} * idle / ticks);
}

// Keeps a series of any length in at most kBuckets bucket positions by widening the buckets. Times
// must not go backwards, as only the last bucket is compared with the new index.
void StepSeries::Set(uint64_t atMs, double value) {
  // A loop, since a long jump in time may need several doublings before the index fits.
  while (atMs / width_ >= kBuckets) {
    // Twice as wide: each pair of buckets merged into one.
    std::vector<Bucket> merged;
    for (const Bucket& b : buckets_) {
      // Indices 4 and 5 both become 2. The merged bucket spans the extremes of both and takes its
      // last value from the later one; an index without a partner is just renumbered.
      if (!merged.empty() && merged.back().Index == b.Index / 2) {
        Bucket& m = merged.back();
        m.Min = std::min(m.Min, b.Min);
        m.Max = std::max(m.Max, b.Max);
        m.Last = b.Last;
      } else {
        merged.push_back(Bucket{b.Index / 2, b.Min, b.Max, b.Last});
      }
    }
    buckets_ = std::move(merged);
    width_ *= 2;
  }
  const uint64_t index = atMs / width_;
  if (!buckets_.empty() && buckets_.back().Index == index) {
    Bucket& b = buckets_.back();
    b.Min = std::min(b.Min, value);
    b.Max = std::max(b.Max, value);
    b.Last = value;
  } else {
    // The value before the change holds in the bucket until it.
    buckets_.push_back(Bucket{index, std::min(last_, value), std::max(last_, value), value});
  }
  // Carried into the next new bucket, whose minimum and maximum have to include the value still in
  // force when it begins.
  last_ = value;
}

// --- Records ---

const History<Call>& Calls() { return ThePhone().calls; }

std::vector<std::string> CallTexts() {
  std::vector<std::string> texts;
  for (const Call& c : ThePhone().calls) texts.push_back(c.text);
  return texts;
}

uint64_t CallCount(Op op) { return ThePhone().callsOf[static_cast<size_t>(op)]; }

const History<MessageBoxShown>& MessageBoxes() { return ThePhone().messageBoxes; }

std::vector<std::u16string> MessageTexts() {
  std::vector<std::u16string> texts;
  for (const auto& m : ThePhone().messageBoxes) texts.push_back(m.text);
  return texts;
}

const History<std::string>& Faults() { return ThePhone().faults; }

// Leaves the time records, the rules and opCalls alone, so clearing the logs in the middle of a
// test does not shift a fault that is already armed.
void ClearRecords() {
  Phone& p = ThePhone();
  p.calls.clear();
  for (auto& n : p.callsOf) n = 0;
  p.messageBoxes.clear();
  p.registerLog.clear();
  p.faults.clear();
  p.unknownReads.clear();
}

// --- Fault injection ---

void FailCall(Op op, uint32_t nth, bool andLater) {
  Phone& p = ThePhone();
  const auto i = static_cast<size_t>(op);
  // Stores the current count, so nth counts from here: 1 is the next call, however many were made
  // before.
  p.rules[i].push_back(FaultRule{p.opCalls[i], nth, andLater});
}

void ClearFaultInjection() {
  for (auto& r : ThePhone().rules) r.clear();
}

// --- Live resources ---

size_t LiveReservations() { return ThePhone().windows.size(); }

size_t LiveWindowMappings() {
  size_t n = 0;
  // Adds 1 for a window with a physical page and 0 for one that is only reserved.
  for (const auto& [host, w] : ThePhone().windows) n += w.mapped;
  return n;
}

size_t LiveHeapBlocks() { return ThePhone().heap.size(); }

// --- Formatting ---

size_t FormatArgumentCount(const char16_t* format) {
  // Must take arguments just as FormatWide does, since PlatWsprintf uses this count to read its
  // variable arguments.
  size_t n = 0;
  for (const char16_t* f = format; *f != 0; ++f) {
    if (*f != u'%') continue;
    ++f;
    // A percent sign at the very end takes no argument, and going on would step past the
    // terminating zero.
    if (*f == 0) break;
    // A doubled percent sign prints itself and takes no argument, so "%x%%%d" counts 2.
    if (*f != u'%') ++n;
  }
  return n;
}

// True when each percent sign is followed directly by a conversion that FormatWide knows. Flags
// and widths are not among them, so "%08x" gives false.
bool IsPlainFormat(const char16_t* format) {
  for (const char16_t* f = format; *f != 0; ++f) {
    if (*f != u'%') continue;
    ++f;
    if (*f == 0 || std::u16string_view(u"diuxXc%").find(*f) == std::u16string_view::npos) return false;
  }
  return true;
}

// Writes without a bound: the caller provides room for the whole text and the terminating zero.
int32_t FormatWide(char16_t* out, const char16_t* format, const uint32_t* args, size_t argCount) {
  size_t used = 0;
  char16_t* o = out;
  for (const char16_t* f = format; *f != 0; ++f) {
    if (*f != u'%') {
      *o++ = *f;
      continue;
    }
    ++f;
    if (*f == 0) break;
    if (*f == u'%') {
      *o++ = u'%';
      continue;
    }
    // A conversion without an argument prints as if it were given 0, and nothing is read beyond
    // args.
    const uint32_t v = used < argCount ? args[used] : 0;
    ++used;
    // Long enough for the longest result, "-2147483648", which is 11 characters and a zero.
    char digits[16];
    switch (*f) {
      case u'd':
      case u'i': std::snprintf(digits, sizeof digits, "%d", static_cast<int32_t>(v)); break;
      case u'u': std::snprintf(digits, sizeof digits, "%u", v); break;
      case u'x': std::snprintf(digits, sizeof digits, "%x", v); break;
      case u'X': std::snprintf(digits, sizeof digits, "%X", v); break;
      case u'c': digits[0] = static_cast<char>(v); digits[1] = 0; break;
      default:
        // Prints nothing for the conversion, but its argument has been used up, so the ones after
        // it still match.
        Fault(std::string("format conversion %") + static_cast<char>(*f) + " is not supported");
        digits[0] = 0;
        break;
    }
    for (const char* d = digits; *d != 0; ++d) *o++ = static_cast<char16_t>(*d);
  }
  *o = 0;
  // The count leaves out the terminating zero, as the declaration of PlatWsprintf says.
  return static_cast<int32_t>(o - out);
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    // Values below 0x80 take one byte, those below 0x800 two and the rest three: 0xE9 becomes C3
    // A9, and 0x20AC becomes E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace sim

// --- The platform operations -------------------------------------------

using sim::Hex;
using sim::Op;
using sim::ThePhone;

void* PlatVirtualAlloc(void* address, uint32_t size, uint32_t allocationType, uint32_t protect) {
  const std::string args = "VirtualAlloc(" + Hex(reinterpret_cast<uintptr_t>(address)) + ", " + Hex(size) +
                           ", " + Hex(allocationType) + ", " + Hex(protect) + ")";
  // An injected failure comes before the argument check, so such a call adds no fault.
  if (sim::ShouldFail(Op::VirtualAlloc)) {
    sim::Record(Op::VirtualAlloc, true, args + " -> 0");
    return nullptr;
  }
  if (address != nullptr || size != sim::kPageBytes || allocationType != kMemReserve ||
      protect != kPageNoAccess) {
    sim::Fault(args + ": only one-page no-access reservations are simulated");
    sim::Record(Op::VirtualAlloc, false, args + " -> 0");
    return nullptr;
  }
  void* page = sim::ReserveHostPage();
  sim::Phone& p = ThePhone();
  const uint32_t id = p.nextWindowId++;
  // Starts out unmapped. PlatVirtualCopy has to give it a page before the pointer can be used.
  p.windows[reinterpret_cast<uintptr_t>(page)] = sim::Window{id, false, 0};
  sim::Record(Op::VirtualAlloc, false, args + " -> w" + std::to_string(id));
  return page;
}

int32_t PlatVirtualCopy(void* dest, uint32_t source, uint32_t size, uint32_t protect) {
  const auto host = reinterpret_cast<uintptr_t>(dest);
  const std::string args = "VirtualCopy(" + sim::WindowName(host) + ", " + Hex(source) + ", " + Hex(size) +
                           ", " + Hex(protect) + ")";
  if (sim::ShouldFail(Op::VirtualCopy)) {
    sim::Record(Op::VirtualCopy, true, args + " -> 0");
    return 0;
  }
  sim::Phone& p = ThePhone();
  auto it = p.windows.find(host);
  // Widened before the shift, so a source that is too large is caught below: 0x100000 means
  // 0x10000000, while 0x1000000 gives 2^32 and is refused.
  const uint64_t physical = uint64_t{source} << 8;
  bool ok = true;
  // The mapped flag refuses a second copy into the same window; it has to be freed and reserved
  // again.
  if (it == p.windows.end() || size != sim::kPageBytes || it->second.mapped) {
    sim::Fault(args + ": not a fresh one-page reservation");
    ok = false;
  } else if (protect != (kPagePhysical | kPageNoCache | kPageReadWrite)) {
    sim::Fault(args + ": only uncached read-write physical mappings are simulated");
    ok = false;
  } else if ((physical & (sim::kPageBytes - 1)) != 0 || physical >= sim::kPhysicalSpace) {
    sim::Fault(args + ": source is not a physical page");
    ok = false;
  } else if (!sim::IsBacked(static_cast<uint32_t>(physical))) {
    ok = false;  // no memory there: the mapping fails, as on the phone
  }
  if (ok) {
    off_t offset = 0;
    const int file = p.memory.FileOf(static_cast<uint32_t>(physical), &offset);
    // MAP_FIXED replaces the reserved page in place, so the pointer the caller holds stays valid.
    // The shared file makes a store through the window visible in physical memory at once.
    void* m = mmap(dest, sim::kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, offset);
    if (m == MAP_FAILED) { std::perror("mmap physical page"); std::abort(); }
    it->second.mapped = true;
    // PlatVirtualFree needs this to know which page's read-only bytes to restore.
    it->second.pageBase = static_cast<uint32_t>(physical);
  }
  sim::Record(Op::VirtualCopy, false, args + (ok ? " -> 1" : " -> 0"));
  return ok ? 1 : 0;
}

int32_t PlatVirtualFree(void* address, uint32_t size, uint32_t freeType) {
  const auto host = reinterpret_cast<uintptr_t>(address);
  const std::string args =
      "VirtualFree(" + sim::WindowName(host) + ", " + Hex(size) + ", " + Hex(freeType) + ")";
  sim::Phone& p = ThePhone();
  // Looked up before fault injection is asked, since the failing path also needs the window.
  auto it = p.windows.find(host);
  if (sim::ShouldFail(Op::VirtualFree)) {
    // The window stays, but ROM still refuses what was written through it.
    if (it != p.windows.end() && it->second.mapped) p.memory.RestoreReadOnly(it->second.pageBase);
    sim::Record(Op::VirtualFree, true, args + " -> 0");
    return 0;
  }
  // A release takes size 0, which stands for the whole reservation; a page size here is refused.
  if (it == p.windows.end() || size != 0 || freeType != kMemRelease) {
    sim::Fault(args + ": not a release of a whole reservation");
    sim::Record(Op::VirtualFree, false, args + " -> 0");
    return 0;
  }
  munmap(address, sim::kPageBytes);
  // Works although the window is already unmapped, because it writes through the chunk's own
  // mapping. It has to come before the erase, which ends the life of the entry.
  if (it->second.mapped) p.memory.RestoreReadOnly(it->second.pageBase);
  p.windows.erase(it);
  sim::Record(Op::VirtualFree, false, args + " -> 1");
  return 1;
}

volatile void* PlatMmMapIoSpace(uint64_t physical, uint32_t bytes, int32_t cacheEnable) {
  const std::string args =
      "MmMapIoSpace(" + Hex(physical) + ", " + Hex(bytes) + ", " + std::to_string(cacheEnable) + ")";
  if (sim::ShouldFail(Op::MmMapIoSpace)) {
    sim::Record(Op::MmMapIoSpace, true, args + " -> 0");
    return nullptr;
  }
  // The 64-bit address is tested first, as the cast below would fold a larger one onto a valid
  // register.
  if (physical >= sim::kPhysicalSpace || bytes == 0 ||
      sim::FindRange(static_cast<uint32_t>(physical), bytes) == nullptr) {
    sim::Fault(args + ": no register range there");
    sim::Record(Op::MmMapIoSpace, false, args + " -> 0");
    return nullptr;
  }
  // Noted as a fault, but the mapping is still made.
  if (cacheEnable != 0) sim::Fault(args + ": registers must be mapped uncached");
  // Direct loads and stores through the pointer fault: registers are reached
  // only through PlatRegRead32 and PlatRegWrite32.
  void* page = sim::ReserveHostPage();
  sim::Phone& p = ThePhone();
  const uint32_t id = p.nextIoId++;
  const auto host = reinterpret_cast<uintptr_t>(page);
  // Keeps the byte count that was asked for: IoPhysicalAddress uses it as the bound, and the
  // unmapping call must repeat it.
  p.ioMappings[host] = sim::IoMapping{id, host, static_cast<uint32_t>(physical), bytes};
  sim::Record(Op::MmMapIoSpace, false, args + " -> io" + std::to_string(id));
  return page;
}

void PlatMmUnmapIoSpace(volatile void* mapped, uint32_t bytes) {
  const auto host = reinterpret_cast<uintptr_t>(mapped);
  sim::Phone& p = ThePhone();
  auto it = p.ioMappings.find(host);
  const std::string name = it == p.ioMappings.end() ? Hex(host) : "io" + std::to_string(it->second.id);
  const std::string args = "MmUnmapIoSpace(" + name + ", " + Hex(bytes) + ")";
  if (sim::ShouldFail(Op::MmUnmapIoSpace)) {
    sim::Record(Op::MmUnmapIoSpace, true, args);
    return;
  }
  // On a mismatch the mapping stays live, so it still shows up in LiveIoMappings.
  if (it == p.ioMappings.end() || it->second.bytes != bytes) {
    sim::Fault(args + ": not a live mapping of that size");
  } else {
    munmap(reinterpret_cast<void*>(host), sim::kPageBytes);
    p.ioMappings.erase(it);
  }
  sim::Record(Op::MmUnmapIoSpace, false, args);
}

int32_t PlatMessageBox(void* ownerWindow, const char16_t* text, const char16_t* caption, uint32_t style) {
  const std::string args = "MessageBox(" + Hex(reinterpret_cast<uintptr_t>(ownerWindow)) + ", " +
                           sim::Quoted(text) + ", " + sim::Quoted(caption) + ", " + Hex(style) + ")";
  if (sim::ShouldFail(Op::MessageBox)) {
    sim::Record(Op::MessageBox, true, args + " -> 0");
    return 0;
  }
  // The user presses the box's first button. The low four bits of the style
  // name the buttons: OK; OK, Cancel; Abort, Retry, Ignore; Yes, No, Cancel;
  // Yes, No; Retry, Cancel. The result is the button's ID: IDOK 1, IDABORT 3,
  // IDRETRY 4, IDYES 6. The system has no other button set.
  constexpr int32_t kFirstButton[] = {1, 1, 3, 6, 6, 4};
  // The style's other bits, such as kMbSetForeground, do not affect the answer. kMbYesNo is 4,
  // which selects the fifth entry, 6 for Yes.
  const uint32_t buttons = style & 0xF;
  if (buttons >= sizeof kFirstButton / sizeof kFirstButton[0]) {
    sim::Fault(args + ": no button set " + std::to_string(buttons));
    sim::Record(Op::MessageBox, false, args + " -> 0");
    return 0;
  }
  // Only boxes that were really shown get here, not failed or refused calls. A null text is kept
  // as an empty one; the call record tells the two apart.
  ThePhone().messageBoxes.push_back(sim::MessageBoxShown{
      reinterpret_cast<uintptr_t>(ownerWindow), text ? std::u16string(text) : std::u16string(),
      caption ? std::u16string(caption) : std::u16string(), style});
  const int32_t answer = kFirstButton[buttons];
  sim::Record(Op::MessageBox, false, args + " -> " + std::to_string(answer));
  return answer;
}

int32_t PlatWsprintf(char16_t* buffer, const char16_t* format, ...) {
  uint32_t values[16];
  // At most 16 arguments are read, the size of values. FormatWide gets the same count and prints 0
  // for conversions beyond it.
  const size_t count = std::min<size_t>(sim::FormatArgumentCount(format), 16);
  va_list ap;
  va_start(ap, format);
  // Each argument is read as 32 bits whatever its conversion, so callers must not pass wider
  // values.
  for (size_t i = 0; i < count; ++i) values[i] = va_arg(ap, uint32_t);
  va_end(ap);

  std::string args = "Wsprintf(buffer, " + sim::Quoted(format);
  for (size_t i = 0; i < count; ++i) args += ", " + Hex(values[i]);
  args += ")";
  if (sim::ShouldFail(Op::Wsprintf)) {
    // A failed print promises nothing about the buffer: it is left as it was.
    sim::Record(Op::Wsprintf, true, args + " -> -1");
    return -1;
  }
  const int32_t n = sim::FormatWide(buffer, format, values, count);
  sim::Record(Op::Wsprintf, false, args + " -> " + std::to_string(n));
  return n;
}

void PlatSleep(uint32_t milliseconds) {
  // A failed sleep is recorded but no time passes; a loop that waits by sleeping sees the tick
  // counter stand still.
  if (sim::RecordSleep(milliseconds)) sim::Idle(milliseconds);
}

uint32_t PlatGetTickCount() {
  sim::ShouldFail(Op::GetTickCount);  // counted only: the counter cannot fail
  sim::Phone& p = ThePhone();
  // A tick read also samples the idle counter and the clock, and so ends one load period and
  // begins the next, even if the caller does not ask for the idle time.
  sim::NoteTickRead(sim::TickRead{p.now, p.tick, p.idle, sim::CPUClockKHz()});
  sim::Record(Op::GetTickCount, false, "GetTickCount() -> " + std::to_string(ThePhone().tick));
  return ThePhone().tick;
}

uint32_t PlatGetIdleTime() {
  // Counted for the sake of the call numbers; the result is ignored, so this call does not fail
  // either.
  sim::ShouldFail(Op::GetIdleTime);
  sim::Record(Op::GetIdleTime, false, "GetIdleTime() -> " + std::to_string(ThePhone().idle));
  return ThePhone().idle;
}

void* PlatMalloc(uint32_t bytes) {
  const std::string args = "Malloc(" + std::to_string(bytes) + ")";
  if (sim::ShouldFail(Op::Malloc)) {
    sim::Record(Op::Malloc, true, args + " -> 0");
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure of the host, so at least one byte
  // is requested.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) { std::perror("malloc"); std::abort(); }
  sim::Phone& p = ThePhone();
  const uint32_t id = p.nextHeapId++;
  p.heap[reinterpret_cast<uintptr_t>(block)] = sim::HeapBlock{id};
  sim::Record(Op::Malloc, false, args + " -> h" + std::to_string(id));
  return block;
}

void PlatFree(void* block) {
  sim::Phone& p = ThePhone();
  auto it = p.heap.find(reinterpret_cast<uintptr_t>(block));
  // Built before the release, while the block's id can still be looked up.
  const std::string name = block == nullptr ? "0"
                           : it == p.heap.end() ? Hex(reinterpret_cast<uintptr_t>(block))
                                                : std::string("h").append(std::to_string(it->second.id));
  const std::string args = "Free(" + name + ")";
  if (sim::ShouldFail(Op::Free)) {
    // The block is not released and still counts in LiveHeapBlocks.
    sim::Record(Op::Free, true, args);
    return;
  }
  // Freeing null is recorded and otherwise does nothing. An address that is not in the map, such
  // as one already freed, becomes a fault and never reaches the host's free.
  if (block != nullptr) {
    if (it == p.heap.end()) {
      sim::Fault(args + ": not a live heap block");
    } else {
      std::free(block);
      p.heap.erase(it);
    }
  }
  sim::Record(Op::Free, false, args);
}

uint32_t PlatRegRead32(const volatile uint32_t* reg) {
  uint32_t physical = 0;
  // Only pointers into a live I/O mapping are translated. Any other gives 0 and a fault, and no
  // entry in the register log, since there is no register address to enter.
  if (!sim::IoPhysicalAddress(reg, &physical)) {
    sim::Fault("register load through " + Hex(reinterpret_cast<uintptr_t>(reg)) + ": not a live I/O mapping");
    return 0;
  }
  return sim::AccessRegister(physical, 4, false, 0);
}

void PlatRegWrite32(volatile uint32_t* reg, uint32_t value) {
  uint32_t physical = 0;
  if (!sim::IoPhysicalAddress(reg, &physical)) {
    sim::Fault("register store through " + Hex(reinterpret_cast<uintptr_t>(reg)) + ": not a live I/O mapping");
    return;
  }
  // The returned value is dropped: for a store it is just the value passed in, even when the store
  // was refused.
  sim::AccessRegister(physical, 4, true, value);
}
