// korvel run: Korvel.dll on the emulated phone. Loads a DLL (by default the
// lab-catalog build next to this program), sets up a phone (by default the
// built-in lab phone), calls the named exports in order and prints each call
// with its result, the text it wrote and the messages it showed; with
// --trace also every platform call and register access in order.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Emulator.h"
#include "LabPhone.h"
#include "Output.h"
#include "platform/sim/SimPhone.h"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;
namespace emu = korvel::emu;

constexpr const char* kDefaultDllName = "Korvel-lab.dll";
constexpr uint32_t kTextUnits = 64;  // room given to a text query

struct Options {
  std::vector<std::string> Calls;
  std::string Dll;
  std::string Phone = "lab";
  bool Trace = false;
  uint32_t Base = 0;
  std::string SaveDumps;  // folder to write the phone's memory into, before any call
};

struct CallRequest {
  std::string Export;
  std::vector<uint32_t> Args;
  bool Text = false;  // the export writes text into a buffer that it is given
};

const std::vector<std::string> kDefaultSession = {
    "KVL_Init",        "KVL_OEMXIPVersion",  "KVL_RadioVersion", "KVL_PLL",
    "KVL_GetCPUSpeed", "KVL_SetCPUSpeed:30,0", "KVL_GetCPUSpeed", "KVL_GetCPULoad",
    "KVL_DeInit"};

bool IsTextQuery(const std::string& name) {
  return name == "KVL_OEMXIPVersion" || name == "KVL_RadioVersion" || name == "KVL_PLL";
}

// NAME or NAME:ARG,ARG,... with decimal, negative or 0x-hexadecimal numbers.
CallRequest ParseCall(const GlobalOptions& global, const std::string& text) {
  CallRequest request;
  const size_t colon = text.find(':');
  request.Export = text.substr(0, colon);
  request.Text = IsTextQuery(request.Export);
  if (colon == std::string::npos) return request;
  std::stringstream args(text.substr(colon + 1));
  std::string arg;
  while (std::getline(args, arg, ',')) {
    try {
      size_t used = 0;
      const long long v = std::stoll(arg, &used, 0);
      if (used != arg.size() || v < INT32_MIN || v > UINT32_MAX) throw std::invalid_argument(arg);
      request.Args.push_back(static_cast<uint32_t>(v));
    } catch (const std::exception&) {
      Fail(global, kExitUsage, "bad argument '" + arg + "' in " + text);
    }
  }
  return request;
}

// The default DLL: beside the program, in the build's DLL folder relative to
// it, or where this build put it.
std::string DefaultDll() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path dir = exe.parent_path();
    for (const fs::path& candidate : {dir / kDefaultDllName, dir / "dll" / kDefaultDllName,
                                      dir.parent_path() / "dll" / kDefaultDllName,
                                      dir.parent_path().parent_path() / "dll" / kDefaultDllName}) {
      if (fs::exists(candidate, ec)) return candidate.string();
    }
  }
  return emu::BuiltDllPath(kDefaultDllName);
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// "ClkSwitchRegs+0x4" for a register address.
std::string RegisterName(uint32_t address) {
  for (const auto& r : sim::RegisterRanges()) {
    if (address >= r.base && address < r.base + r.bytes) {
      return address == r.base ? r.name : std::string(r.name) + "+" + Hex(address - r.base);
    }
  }
  return Hex(address);
}

std::string TraceLine(const emu::TraceEvent& e) {
  if (e.What == emu::TraceEvent::Platform) return e.Text;
  std::string line = std::string(e.Write ? "store" : "load") + std::to_string(e.Width * 8) + " " +
                     RegisterName(e.Address) + " (" + Hex(e.Address) + ")";
  return line + (e.Write ? " <- " : " -> ") + Hex(e.Value);
}

// Text the library wrote: one 16-bit unit per character, up to the zero unit.
std::string ReadText(emu::Dll& dll, uint32_t address) {
  const std::vector<uint8_t> bytes = dll.ReadMemory(address, 2 * kTextUnits);
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text += unit;
  }
  return sim::ToUtf8(text);
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

std::string Describe(const CallRequest& request) {
  std::string text = request.Export + "(";
  if (request.Text) text += "buffer";
  for (size_t i = 0; i < request.Args.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(static_cast<int32_t>(request.Args[i]));
  }
  return text + ")";
}

// What the result means, where the export's result has a meaning for people.
std::string Meaning(const std::string& name, int32_t value) {
  char text[64];
  if (name == "KVL_GetCPUSpeed") {
    std::snprintf(text, sizeof text, "%d kHz = %.1f MHz", value, value / 1000.0);
    return text;
  }
  if (name == "KVL_GetCPULoad") return std::to_string(value) + " % busy";
  if (name == "KVL_Init") return value == 1 ? "clock registers mapped" : "clock registers not reachable";
  if (name == "KVL_SetCPUSpeed") return value == 1 ? "done" : "refused";
  return "";
}

// Writes the phone's physical memory as it is now into `folder`, one file per
// run of consecutive backed pages, named after its first address; returns the
// dump arguments (ADDRESS=FILE) that load it again.
std::vector<std::string> SaveDumps(const GlobalOptions& global, const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) Fail(global, kExitBadInput, folder + ": " + error.message());
  std::vector<std::string> arguments;
  const std::vector<uint32_t> pages = sim::BackedPages();
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + sim::kPageBytes) ++j;
    const uint32_t first = pages[i];
    const size_t bytes = (j - i) * size_t{sim::kPageBytes};
    char name[32];
    std::snprintf(name, sizeof name, "mem-%08X.bin", first);
    const fs::path file = fs::path(folder) / name;
    const std::vector<uint8_t> content = sim::PeekMemory(first, bytes);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) Fail(global, kExitBadInput, file.string() + ": cannot be written");
    arguments.push_back(Hex(first) + "=" + file.string());
    i = j;
  }
  return arguments;
}

void Run(const GlobalOptions& global, const Options& options) {
  std::vector<CallRequest> calls;
  for (const std::string& c : options.Calls.empty() ? kDefaultSession : options.Calls) {
    calls.push_back(ParseCall(global, c));
  }

  if (options.Phone == "lab") {
    emu::SetUpLabPhone();
  } else if (options.Phone == "unknown") {
    emu::SetUpUnknownPhone();
  } else {
    Fail(global, kExitUsage, "unknown phone '" + options.Phone + "' (lab or unknown)");
  }
  std::vector<std::string> saved;
  if (!options.SaveDumps.empty()) saved = SaveDumps(global, options.SaveDumps);

  const std::string path = options.Dll.empty() ? DefaultDll() : options.Dll;
  std::unique_ptr<emu::Dll> dll;
  try {
    dll = emu::Dll::LoadFile(path, emu::LoadOptions{options.Base});
  } catch (const emu::LoadError& e) {
    Fail(global, kExitBadInput, path + ": " + e.what());
  }
  for (const CallRequest& c : calls) {
    if (!dll->HasExport(c.Export)) Fail(global, kExitUsage, path + " exports no " + c.Export);
  }
  dll->SetTracing(options.Trace);

  nlohmann::json document = {{"dll", path},
                             {"base", dll->Base()},
                             {"preferred_base", dll->PreferredBase()},
                             {"relocations", dll->RelocationCount()},
                             {"imports", dll->Bindings().size()},
                             {"phone", options.Phone}};
  if (!options.SaveDumps.empty()) document["saved_dumps"] = saved;
  if (!global.Json && !saved.empty()) {
    std::cout << "The phone's memory before the first call, as " << saved.size() << " dump(s):\n";
    for (const std::string& d : saved) std::cout << "  " << d << "\n";
    std::cout << "\n";
  }
  if (!global.Json) {
    std::cout << fs::path(path).filename().string() << " loaded at " << Hex(dll->Base()) << " (preferred "
              << Hex(dll->PreferredBase()) << ", " << dll->RelocationCount() << " relocations applied, "
              << dll->Bindings().size() << " imports bound by ordinal)\n"
              << "phone: " << options.Phone << "\n\n";
  }

  bool faulted = false;
  nlohmann::json results = nlohmann::json::array();
  for (size_t n = 0; n < calls.size(); ++n) {
    const CallRequest& request = calls[n];
    std::vector<uint32_t> args = request.Args;
    const uint32_t buffer = dll->ScratchAddress();
    if (request.Text) {
      const std::vector<uint8_t> zeros(2 * kTextUnits, 0);
      dll->WriteMemory(buffer, zeros.data(), zeros.size());
      args.insert(args.begin(), buffer);
    }
    sim::ClearRecords();
    const emu::CallResult r = dll->Call(request.Export, args);
    const bool returnsNothing = request.Export == "KVL_DeInit";
    const auto value = static_cast<int32_t>(r.Value);
    const std::string text = request.Text && r.Ok ? ReadText(*dll, buffer) : "";
    std::vector<std::string> messages;
    for (const auto& m : sim::MessageTexts()) messages.push_back(sim::ToUtf8(m));
    faulted = faulted || !r.Ok;

    nlohmann::json call = {{"export", request.Export}, {"args", request.Args},   {"ok", r.Ok},
                           {"faults", r.Faults},    {"messages", messages}, {"instructions", r.Instructions},
                           {"platform_calls", r.ThunkCalls}};
    if (!returnsNothing) call["result"] = value;
    if (request.Text) call["text"] = text;
    if (options.Trace) {
      nlohmann::json trace = nlohmann::json::array();
      for (const auto& e : r.Trace) {
        if (e.What == emu::TraceEvent::Platform) {
          trace.push_back({{"platform", e.Text}});
        } else {
          trace.push_back({{"register", RegisterName(e.Address)}, {"address", e.Address}, {"width", e.Width},
                           {"write", e.Write}, {"value", e.Value}});
        }
      }
      call["trace"] = trace;
    }
    results.push_back(call);

    if (global.Json) continue;
    std::string line = std::to_string(n + 1) + "  " + Describe(request);
    line.resize(std::max<size_t>(line.size(), 32), ' ');
    if (!r.Ok) {
      line += " FAULT";
    } else if (!returnsNothing) {
      line += " -> " + std::to_string(value);
      if (request.Text) line += "  " + Quote(text);
      const std::string meaning = Meaning(request.Export, value);
      if (!meaning.empty()) line += "  (" + meaning + ")";
    }
    std::cout << line << "\n";
    if (options.Trace) {
      for (const auto& e : r.Trace) std::cout << "       " << TraceLine(e) << "\n";
    }
    for (const auto& m : messages) std::cout << "   message box: " << Quote(m) << "\n";
    for (const auto& f : r.Faults) std::cout << "   fault: " << f << "\n";
    if (options.Trace) {
      std::cout << "       (" << r.Instructions << " instructions, " << r.ThunkCalls << " platform calls)\n";
    }
  }
  document["calls"] = results;
  document["ok"] = !faulted;
  document["instructions"] = dll->TotalInstructions();
  if (global.Json) {
    PrintJson(document);
  } else {
    std::cout << "\n" << dll->TotalInstructions() << " ARM instructions emulated"
              << (faulted ? "; a call FAILED" : "") << "\n";
  }
  if (faulted) throw CLI::RuntimeError(kExitFailure);
}

}  // namespace

void AddRunCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<Options>();
  CLI::App* run = app.add_subcommand(
      "run", "Run Korvel.dll on the emulated phone: call exports in order and show what each did");
  run->add_option("calls", options->Calls,
                  "Exports to call in order, as NAME or NAME:ARG,ARG (default: KVL_Init, the three text "
                  "queries, KVL_GetCPUSpeed, KVL_SetCPUSpeed:30,0, KVL_GetCPUSpeed, KVL_GetCPULoad, "
                  "KVL_DeInit); text queries get a buffer");
  run->add_option("--dll", options->Dll, "The DLL to load (default: Korvel-lab.dll of this build)");
  run->add_option("--phone", options->Phone, "The phone: lab (built in, known to the lab catalog) or unknown "
                                             "(the lab phone with ROM builds no catalog knows)")
      ->capture_default_str();
  run->add_flag("--trace", options->Trace, "Show every platform call and register access in order");
  run->add_option("--base", options->Base, "Load the DLL at this base (default: away from its preferred base)");
  run->add_option("--save-dumps", options->SaveDumps,
                  "Write the phone's memory, before the first call, into this folder as dump files "
                  "for identify and capture");
  run->callback([options, &global] { Run(global, *options); });
}

}  // namespace korvel::cli
