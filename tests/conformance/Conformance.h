// Scenarios run against two builds of the library: the host build linked to
// the simulated phone, and the DLL on the emulated phone over the same
// simulation. A scenario sets up the phone and then calls exports in order;
// every call is recorded (result, text written, platform calls, register
// accesses, messages, faults) so that the two runs can be compared call by call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator.h"
#include "api/Korvel.h"
#include "api/LibraryState.h"
#include "platform/sim/SimPhone.h"

namespace conformance {

// Bytes of the caller's buffer given to a text query; the text starts at
// kTextOffset (odd, to show that unaligned storage is written correctly).
inline constexpr uint32_t kTextBufferBytes = 40;
inline constexpr uint8_t kTextFill = 0xEE;

struct Step {
  std::string Export;
  std::vector<uint32_t> Args = {};
  std::optional<uint32_t> Expect = {};  // the result both builds must give, where the scenario knows it
  std::function<void()> Before = {};    // changes to the phone before the call
  uint32_t TextOffset = 1;              // for text queries
  std::optional<std::vector<std::string>> ExpectMessages = {};  // the messages both builds must show
};

struct Scenario {
  std::string Name;
  std::function<void()> SetUpPhone;  // after sim::Reset()
  std::vector<Step> Steps;
};

struct Access {
  uint32_t Address;
  uint8_t Width;
  bool Write;
  uint32_t Value;
  bool operator==(const Access&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Access& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%u 0x%08x = 0x%x", a.Write ? "store" : "load", a.Width * 8u, a.Address,
                a.Value);
  return os << text;
}

struct Record {
  uint32_t Result = 0;
  std::vector<uint8_t> Text;  // the whole buffer of a text query, else empty
  std::vector<std::string> Calls;
  std::vector<Access> Registers;
  std::vector<std::string> Messages;  // UTF-8
  std::vector<std::string> Faults;
  uint64_t Instructions = 0;  // emulated only
};

inline bool IsTextQuery(const std::string& name) {
  return name == "KVL_OEMXIPVersion" || name == "KVL_RadioVersion" || name == "KVL_PLL";
}

// Everything the simulation recorded since the last ClearRecords().
inline void TakeRecords(Record& r) {
  r.Calls = sim::CallTexts();
  for (const auto& a : sim::RegisterLog()) r.Registers.push_back(Access{a.address, a.width, a.write, a.value});
  for (const auto& m : sim::MessageTexts()) r.Messages.push_back(sim::ToUtf8(m));
  for (const auto& f : sim::Faults()) r.Faults.push_back("simulated phone: " + f);
}

class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Name() const = 0;
  // A freshly loaded library (state all zero).
  virtual void Load() = 0;
  virtual Record Call(const Step& step) = 0;
};

// The host build: the library's exports called directly.
class HostTarget : public Target {
 public:
  std::string Name() const override { return "host build"; }
  void Load() override { State = LibraryState{}; }
  Record Call(const Step& step) override {
    Record r;
    sim::ClearRecords();
    const auto arg = [&](size_t i) { return i < step.Args.size() ? step.Args[i] : 0u; };
    uint8_t buffer[kTextBufferBytes];
    std::fill(std::begin(buffer), std::end(buffer), kTextFill);
    auto* text = reinterpret_cast<KVL_WCHAR*>(buffer + step.TextOffset);
    const std::string& e = step.Export;
    int result = 0;
    if (e == "KVL_Init") result = KVL_Init();
    else if (e == "KVL_DeInit") KVL_DeInit();
    else if (e == "KVL_GetCPUSpeed") result = KVL_GetCPUSpeed();
    else if (e == "KVL_GetCPULoad") result = KVL_GetCPULoad();
    else if (e == "KVL_SetCPUSpeed") result = KVL_SetCPUSpeed(arg(0), static_cast<int>(arg(1)));
    else if (e == "KVL_OEMXIPVersion") result = KVL_OEMXIPVersion(text);
    else if (e == "KVL_RadioVersion") result = KVL_RadioVersion(text);
    else if (e == "KVL_PLL") result = KVL_PLL(text);
    else ADD_FAILURE() << "no export " << e;
    r.Result = static_cast<uint32_t>(result);
    if (IsTextQuery(e)) r.Text.assign(std::begin(buffer), std::end(buffer));
    TakeRecords(r);
    return r;
  }
};

// The DLL on the emulated phone.
class EmulatedTarget : public Target {
 public:
  explicit EmulatedTarget(std::vector<uint8_t> image, korvel::emu::LoadOptions options = {})
      : image_(std::move(image)), options_(options) {}
  std::string Name() const override { return "emulated DLL"; }
  void Load() override {
    dll_.reset();
    dll_ = std::make_unique<korvel::emu::Dll>(image_, options_);
  }
  korvel::emu::Dll& Dll() { return *dll_; }
  Record Call(const Step& step) override {
    Record r;
    sim::ClearRecords();
    std::vector<uint32_t> args = step.Args;
    const uint32_t buffer = dll_->ScratchAddress();
    if (IsTextQuery(step.Export)) {
      const std::vector<uint8_t> fill(kTextBufferBytes, kTextFill);
      dll_->WriteMemory(buffer, fill.data(), fill.size());
      args = {buffer + step.TextOffset};
    }
    const korvel::emu::CallResult result = dll_->Call(step.Export, args);
    r.Result = step.Export == "KVL_DeInit" ? 0 : result.Value;  // returns nothing
    if (IsTextQuery(step.Export)) r.Text = dll_->ReadMemory(buffer, kTextBufferBytes);
    TakeRecords(r);
    r.Faults = result.Faults;  // these include the simulation's
    r.Instructions = result.Instructions;
    return r;
  }

 private:
  std::vector<uint8_t> image_;
  korvel::emu::LoadOptions options_;
  std::unique_ptr<korvel::emu::Dll> dll_;
};

// Live resources at the end of a run.
struct Leftovers {
  size_t Reservations, Mappings, HeapBlocks, IoMappings;
  bool operator==(const Leftovers&) const = default;
};

struct Run {
  std::vector<Record> Steps;
  Leftovers Left{};
};

inline Run RunScenario(const Scenario& scenario, Target& target) {
  sim::Reset();
  if (scenario.SetUpPhone) scenario.SetUpPhone();
  target.Load();
  Run run;
  for (const Step& step : scenario.Steps) {
    if (step.Before) step.Before();
    run.Steps.push_back(target.Call(step));
  }
  run.Left = {sim::LiveReservations(), sim::LiveWindowMappings(), sim::LiveHeapBlocks(),
              sim::LiveIoMappings().size()};
  return run;
}

// Whether two runs agree call by call (gtest failures name the step and field).
inline void ExpectSameRuns(const Scenario& scenario, const Run& host, const Run& emulated) {
  ASSERT_EQ(host.Steps.size(), emulated.Steps.size());
  for (size_t i = 0; i < host.Steps.size(); ++i) {
    const Record& h = host.Steps[i];
    const Record& e = emulated.Steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + scenario.Steps[i].Export);
    EXPECT_EQ(e.Faults, std::vector<std::string>{});
    EXPECT_EQ(h.Faults, std::vector<std::string>{});
    EXPECT_EQ(e.Result, h.Result);
    EXPECT_EQ(e.Text, h.Text);
    EXPECT_EQ(e.Calls, h.Calls);
    EXPECT_EQ(e.Registers, h.Registers);
    EXPECT_EQ(e.Messages, h.Messages);
    if (scenario.Steps[i].Expect) EXPECT_EQ(h.Result, *scenario.Steps[i].Expect);
    if (scenario.Steps[i].ExpectMessages) EXPECT_EQ(h.Messages, *scenario.Steps[i].ExpectMessages);
  }
  EXPECT_EQ(emulated.Left, host.Left);
}

// Whether two runs differ anywhere, or the second faulted.
inline bool RunsDiffer(const Run& a, const Run& b) {
  if (a.Steps.size() != b.Steps.size()) return true;
  for (size_t i = 0; i < a.Steps.size(); ++i) {
    const Record& x = a.Steps[i];
    const Record& y = b.Steps[i];
    if (!y.Faults.empty() || x.Result != y.Result || x.Text != y.Text || x.Calls != y.Calls ||
        x.Registers != y.Registers || x.Messages != y.Messages) {
      return true;
    }
  }
  return !(a.Left == b.Left);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

}  // namespace conformance
