// korvel identify: run KVL_Init of a DLL on the emulated phone built from
// dumps, and report what it identified, the messages the user would have
// seen, which catalog rows the walks read or passed, and which bytes
// KVL_SetCPUSpeed would patch. With --multiplier it also sets the speed.
//
// Which rows were read is worked out from the catalog the DLL was built with
// (--catalog) and checked against the pages the emulated DLL really mapped,
// so a DLL built with another catalog is noticed.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "CatalogFile.h"
#include "CatalogRows.h"
#include "Commands.h"
#include "Dumps.h"
#include "Emulator.h"
#include "LabPhone.h"
#include "Output.h"
#include "platform/sim/SimPhone.h"

namespace korvel::cli {
namespace {

struct IdentifyOptions {
  std::vector<std::string> Dumps;
  std::string Dll;
  std::string CatalogDir = KORVEL_DEFAULT_CATALOG_DIR;
  std::optional<uint32_t> Multiplier;
  int32_t Divider = 0;
};

// What one identification walk did with each row, as the catalog predicts it.
struct Walk {
  std::vector<uint32_t> Read;        // read and compared, not the match
  std::vector<uint32_t> Unreadable;  // memory not there: the walk showed its messages and went on
  std::vector<uint32_t> Passed;      // data unknown: no memory read
  std::vector<uint32_t> OtherPLL;    // radio rows of another PLLNum: not considered
  std::optional<uint32_t> Match;
  std::vector<uint32_t> Pages;       // physical pages mapped, in order
};

void AddPages(uint32_t address, uint32_t count, Walk& walk, bool& readable) {
  readable = true;
  if (count == 0) return;
  const uint64_t end = uint64_t{address} + count;
  for (uint64_t page = address & ~uint64_t{sim::kPageBytes - 1}; page < end; page += sim::kPageBytes) {
    walk.Pages.push_back(static_cast<uint32_t>(page));
    if (!sim::IsBacked(static_cast<uint32_t>(page))) {
      readable = false;
      return;
    }
  }
}

// The OEM XIP walk over the phone's memory, then the PLL number byte.
Walk OEMXIPWalk(const std::vector<catalog::OEMXIPRow>& rows, uint32_t& pllIndex) {
  Walk walk;
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    const auto& r = rows[i];
    if (!r.AllKnown()) {
      walk.Passed.push_back(r.Row);
      continue;
    }
    bool readable = false;
    AddPages(*r.RegionAddr, *r.RegionSize, walk, readable);
    if (!readable) {
      walk.Unreadable.push_back(r.Row);
      continue;
    }
    if (DigestText(sim::PeekMemory(*r.RegionAddr, *r.RegionSize)) == *r.MD5Hex) {
      walk.Match = r.Row;
      bool pllReadable = false;
      AddPages(*r.DIVAddr1 - 4, 1, walk, pllReadable);
      const uint8_t value = pllReadable ? sim::PeekByte(*r.DIVAddr1 - 4) : 0;
      pllIndex = value <= 3 ? value : 0;
      break;
    }
    walk.Read.push_back(r.Row);
  }
  return walk;
}

Walk RadioWalk(const std::vector<catalog::RadioRow>& rows, uint32_t pllIndex) {
  Walk walk;
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.PLLNum != pllIndex) {
      walk.OtherPLL.push_back(r.Row);
      continue;
    }
    if (!r.AllKnown()) {
      walk.Passed.push_back(r.Row);
      continue;
    }
    bool readable = false;
    AddPages(*r.VersionAddr, *r.VersionLen, walk, readable);
    if (!readable) {
      walk.Unreadable.push_back(r.Row);
      continue;
    }
    const auto bytes = sim::PeekMemory(*r.VersionAddr, *r.VersionLen);
    if (std::string(bytes.begin(), bytes.end()) == r.Version.substr(0, *r.VersionLen)) {
      walk.Match = r.Row;
      break;
    }
    walk.Read.push_back(r.Row);
  }
  return walk;
}

// Physical pages that the recorded VirtualCopy calls named, in order.
std::vector<uint32_t> MappedPages() {
  static const std::regex kCopy(R"(^VirtualCopy\([^,]*, (0x[0-9a-f]+|0), )");
  std::vector<uint32_t> pages;
  for (const auto& call : sim::Calls()) {
    if (call.op != sim::Op::VirtualCopy) continue;
    std::smatch m;
    if (std::regex_search(call.text, m, kCopy))
      pages.push_back(static_cast<uint32_t>(std::stoull(m[1].str(), nullptr, 0) << 8));
  }
  return pages;
}

std::string WideText(emu::Dll& dll, const std::string& query, nlohmann::json& faults) {
  const uint32_t buffer = dll.ScratchAddress(0);
  std::vector<uint8_t> zero(256, 0);
  dll.WriteMemory(buffer, zero.data(), zero.size());
  const emu::CallResult r = dll.Call(query, {buffer});
  for (const auto& f : r.Faults) faults.push_back(query + ": " + f);
  const auto bytes = dll.ReadMemory(buffer, zero.size());
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned>(bytes[i]) | (static_cast<unsigned>(bytes[i + 1]) << 8);
    if (unit == 0) break;
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

nlohmann::json Messages(std::size_t from) {
  nlohmann::json list = nlohmann::json::array();
  const auto& boxes = sim::MessageBoxes();
  for (std::size_t i = from; i < boxes.size(); ++i) {
    list.push_back({{"text", sim::ToUtf8(boxes[i].text)},
                    {"caption", sim::ToUtf8(boxes[i].caption)},
                    {"style", boxes[i].style}});
  }
  return list;
}

// "3-16, 18-34, 36"
std::string Ranges(const std::vector<uint32_t>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(rows[i]);
    if (j > i) out += "-" + std::to_string(rows[j]);
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

nlohmann::json WalkJson(const Walk& w) {
  return {{"match", w.Match ? nlohmann::json(*w.Match) : nlohmann::json(nullptr)},
          {"read", w.Read},
          {"unreadable", w.Unreadable},
          {"passed_unknown", w.Passed},
          {"other_pll", w.OtherPLL}};
}

struct Patch {
  std::string Slot;
  uint32_t Row;
  uint32_t Address;
  std::optional<uint8_t> Now;  // as the dumps hold it
};

void PrintWalk(const char* title, const Walk& w, const std::string& matchText) {
  std::cout << title << ": ";
  if (w.Match) std::cout << "row " << *w.Match << " (" << matchText << ") matched";
  else std::cout << "no row matched";
  std::cout << "\n  read and compared: " << Ranges(w.Read) << "\n";
  if (!w.Unreadable.empty()) std::cout << "  unreadable memory: " << Ranges(w.Unreadable) << "\n";
  std::cout << "  passed, data unknown (" << w.Passed.size() << "): " << Ranges(w.Passed) << "\n";
  if (!w.OtherPLL.empty()) std::cout << "  not considered, other PLLNum: " << w.OtherPLL.size() << " rows\n";
}

void RunIdentify(const GlobalOptions& global, const IdentifyOptions& in) {
  const DumpSet dumps = ReadDumpsOrFail(global, in.Dumps);
  const catalog::Catalog catalog = LoadCatalogOrFail(global, in.CatalogDir);

  sim::Reset();
  dumps.LoadIntoPhone();
  std::unique_ptr<emu::Dll> dll;
  try {
    dll = emu::Dll::LoadFile(in.Dll);
  } catch (const emu::LoadError& e) {
    Fail(global, kExitBadInput, in.Dll + ": " + e.what());
  }
  if (!dll->AttachResult().Ok || dll->AttachResult().Value != 1)
    Fail(global, kExitFailure, in.Dll + ": the load notification failed");

  // What the catalog predicts, over the same memory, before the DLL runs.
  uint32_t pllIndex = 0;
  const Walk oem = OEMXIPWalk(catalog.OEMXIP, pllIndex);
  const Walk radio = RadioWalk(catalog.Radio, pllIndex);

  sim::ClearRecords();
  const emu::CallResult init = dll->Call("KVL_Init");
  const std::vector<uint32_t> mapped = MappedPages();
  const nlohmann::json initMessages = Messages(0);
  nlohmann::json faults = init.Faults;
  const std::size_t afterInit = sim::MessageBoxes().size();
  const std::string oemName = WideText(*dll, "KVL_OEMXIPVersion", faults);
  const std::string radioName = WideText(*dll, "KVL_RadioVersion", faults);
  const std::string pllName = WideText(*dll, "KVL_PLL", faults);

  auto name = [](const auto& rows, std::optional<uint32_t> row, auto field) -> std::string {
    if (!row) return "unidentified";
    for (const auto& r : rows)
      if (r.Row == *row) return field(r);
    return "?";
  };
  const std::string expectOEM =
      name(catalog.OEMXIP, oem.Match, [](const catalog::OEMXIPRow& r) { return r.Name; });
  const std::string expectRadio =
      name(catalog.Radio, radio.Match, [](const catalog::RadioRow& r) { return r.Version; });
  const std::string expectPLL = "PLL" + std::to_string(pllIndex);
  const bool agrees = [&] {
    std::vector<uint32_t> all = oem.Pages;
    all.insert(all.end(), radio.Pages.begin(), radio.Pages.end());
    return mapped == all;
  }();
  const bool sameAnswers = oemName == expectOEM && radioName == expectRadio && pllName == expectPLL;
  std::vector<std::string> warnings;
  // The phone maps memory by pages, and the simulated phone backs whole pages.
  for (const Dump& d : dumps.Dumps())
    if (d.Address % sim::kPageBytes != 0 || d.End() % sim::kPageBytes != 0)
      warnings.push_back("dump '" + d.Argument + "' " + RangeText(d.Address, d.End()) +
                         " does not begin and end on 4096-byte pages: the rest of its first and last page "
                         "reads as 0, not as unreadable memory");
  if (!agrees || !sameAnswers)
    warnings.push_back("the DLL did not walk the catalog " + in.CatalogDir +
                       " as predicted; was it built with another catalog? (--catalog)");

  // What KVL_SetCPUSpeed would patch: the identified rows' non-zero slots.
  std::vector<Patch> patches;
  const bool canSet = oem.Match && radio.Match && pllIndex != 0 && sameAnswers;
  if (canSet) {
    auto add = [&](const char* slot, uint32_t row, std::optional<uint32_t> address) {
      if (!address || *address == 0) return;
      const auto now = dumps.Bytes(*address, 1);
      patches.push_back({slot, row, *address, now ? std::optional<uint8_t>((*now)[0]) : std::nullopt});
    };
    for (const auto& r : catalog.Radio)
      if (r.Row == *radio.Match) add("PLLAddr1", r.Row, r.PLLAddr1), add("PLLAddr2", r.Row, r.PLLAddr2);
    for (const auto& r : catalog.OEMXIP)
      if (r.Row == *oem.Match) add("DIVAddr1", r.Row, r.DIVAddr1), add("DIVAddr2", r.Row, r.DIVAddr2);
  }

  // Optionally set the speed on the emulated phone and see what changed.
  nlohmann::json set = nullptr;
  std::vector<std::string> setLines;
  if (in.Multiplier) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> before;
    for (const uint32_t page : sim::BackedPages()) before.emplace_back(page, sim::PeekMemory(page, sim::kPageBytes));
    const std::size_t boxes = sim::MessageBoxes().size();
    const emu::CallResult r = dll->Call("KVL_SetCPUSpeed", {*in.Multiplier, static_cast<uint32_t>(in.Divider)});
    for (const auto& f : r.Faults) faults.push_back("KVL_SetCPUSpeed: " + f);
    const emu::CallResult speed = dll->Call("KVL_GetCPUSpeed");
    nlohmann::json changed = nlohmann::json::array();
    for (const auto& [page, old] : before) {
      const std::vector<uint8_t> now = sim::PeekMemory(page, sim::kPageBytes);
      for (uint32_t i = 0; i < sim::kPageBytes; ++i) {
        if (now[i] == old[i]) continue;
        changed.push_back({{"address", page + i}, {"before", old[i]}, {"after", now[i]}});
        setLines.push_back("  " + HexText(page + i) + ": " + std::to_string(old[i]) + " -> " +
                           std::to_string(now[i]));
      }
    }
    set = {{"multiplier", *in.Multiplier},
           {"divider", in.Divider},
           {"result", r.Value},
           {"ok", r.Ok},
           {"instructions", r.Instructions},
           {"bytes_changed", changed},
           {"messages", Messages(boxes)},
           {"cpu_speed_khz", static_cast<int32_t>(speed.Value)}};
  }

  const bool ok = init.Ok && faults.empty();
  if (global.Json) {
    nlohmann::json patchList = nlohmann::json::array();
    for (const auto& p : patches)
      patchList.push_back({{"slot", p.Slot},
                           {"row", p.Row},
                           {"address", p.Address},
                           {"now", p.Now ? nlohmann::json(*p.Now) : nlohmann::json(nullptr)}});
    PrintJson({{"dll", in.Dll},
               {"catalog", in.CatalogDir},
               {"init", {{"result", init.Value}, {"ok", init.Ok}, {"instructions", init.Instructions}}},
               {"oemxip_version", oemName},
               {"radio_version", radioName},
               {"pll", pllName},
               {"messages", initMessages},
               {"query_messages", Messages(afterInit)},
               {"oemxip_rows", WalkJson(oem)},
               {"radio_rows", WalkJson(radio)},
               {"pages_mapped", mapped},
               {"catalog_agrees", agrees && sameAnswers},
               {"set_speed_refused", !canSet},
               {"patches", patchList},
               {"set_speed", set},
               {"faults", faults},
               {"warnings", warnings},
               {"ok", ok}});
  } else {
    std::cout << "KVL_Init of " << in.Dll << " on a phone of " << dumps.Dumps().size() << " dump(s): returned "
              << init.Value << " (" << init.Instructions << " instructions)\n";
    std::cout << "  KVL_OEMXIPVersion: " << oemName << "\n  KVL_RadioVersion:  " << radioName
              << "\n  KVL_PLL:           " << pllName << "\n";
    if (initMessages.empty()) {
      std::cout << "Messages shown: none\n";
    } else {
      std::cout << "Messages shown (" << initMessages.size() << "):\n";
      for (const auto& m : initMessages) {
        char style[16];
        std::snprintf(style, sizeof style, "0x%X", m["style"].get<uint32_t>());
        std::cout << "  \"" << m["text"].get<std::string>() << "\" (" << m["caption"].get<std::string>()
                  << ", style " << style << ")\n";
      }
    }
    std::cout << "Catalog " << in.CatalogDir << ":\n";
    PrintWalk("oemxip.txt", oem, expectOEM);
    PrintWalk(("radio.txt, PLLNum " + std::to_string(pllIndex)).c_str(), radio, expectRadio);
    std::cout << "Pages mapped by the DLL: " << mapped.size()
              << (agrees ? ", as the catalog predicts\n" : ", NOT as the catalog predicts\n");
    if (!canSet) {
      std::cout << "KVL_SetCPUSpeed would refuse (return 0) and patch nothing: ";
      if (!sameAnswers) std::cout << "the rows it identified are not known here\n";
      else if (!oem.Match) std::cout << "no OEM XIP build identified\n";
      else if (pllIndex == 0) std::cout << "the PLL number byte is not 1 to 3\n";
      else std::cout << "no radio build identified\n";
    } else {
      std::cout << "KVL_SetCPUSpeed would patch " << patches.size() << " byte(s):\n";
      for (const auto& p : patches) {
        std::cout << "  " << p.Slot << " " << HexText(p.Address) << " (row " << p.Row << "): ";
        if (p.Now) std::cout << "holds " << int{*p.Now} << " now\n";
        else std::cout << "not in the dumps (writing it would fail on this phone)\n";
      }
    }
    if (in.Multiplier) {
      std::cout << "KVL_SetCPUSpeed(" << *in.Multiplier << ", " << in.Divider << ") returned "
                << set["result"].get<uint32_t>() << "; bytes changed: " << setLines.size() << "\n";
      for (const auto& l : setLines) std::cout << l << "\n";
      for (const auto& m : set["messages"]) std::cout << "  message: \"" << m["text"].get<std::string>() << "\"\n";
      std::cout << "KVL_GetCPUSpeed: " << set["cpu_speed_khz"].get<int32_t>() << " kHz\n";
    }
    for (const auto& w : warnings) std::cout << "warning: " << w << "\n";
    for (const auto& f : faults) std::cout << "fault: " << f.get<std::string>() << "\n";
  }
  if (!ok) throw CLI::RuntimeError(kExitFailure);
}

}  // namespace

void AddIdentifyCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<IdentifyOptions>();
  options->Dll = emu::BuiltDllPath("Korvel.dll");
  CLI::App* cmd = app.add_subcommand(
      "identify",
      "Run KVL_Init of a DLL on the emulated phone built from dumps; report the builds identified, the "
      "messages shown, the catalog rows read or passed, and the bytes KVL_SetCPUSpeed would patch");
  cmd->add_option("--dll", options->Dll, "The DLL to run")->capture_default_str();
  cmd->add_option("--catalog", options->CatalogDir, "The catalog folder the DLL was built with")
      ->capture_default_str();
  cmd->add_option("--multiplier", options->Multiplier,
                  "Then call KVL_SetCPUSpeed with this multiplier on the emulated phone and show what changed");
  cmd->add_option("--divider", options->Divider, "The divider for --multiplier")->capture_default_str();
  AddDumpArguments(*cmd, options->Dumps)->required();
  cmd->footer(
      "Exit status: 0 the DLL ran without fault, 1 a call faulted, 2 bad command line, 3 a dump, the DLL or "
      "the catalog cannot be read.");
  cmd->callback([&global, options] { RunIdentify(global, *options); });
}

}  // namespace korvel::cli
