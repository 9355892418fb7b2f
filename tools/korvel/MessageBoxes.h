// Message boxes that the library or a program showed on the emulated phone,
// as every subcommand prints them: text, caption and style.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/SimPhone.h"

namespace korvel::cli {

// "text" with line breaks as \n and quotes as \"
std::string Quote(const std::string& text);

// message box: "Text" (caption "Caption", style 0x10000)
std::string MessageBoxLine(const sim::MessageBoxShown& box);

// {"text": ..., "caption": ..., "style": ...}
nlohmann::json MessageBoxJson(const sim::MessageBoxShown& box);

// The message boxes numbered [from, to) as sim::MessageBoxes().Total()
// counts them, those still kept (the simulation keeps the latest), as JSON
// objects and as lines of text.
nlohmann::json MessageBoxesJson(uint64_t from, uint64_t to = UINT64_MAX);
std::vector<std::string> MessageBoxLines(uint64_t from, uint64_t to = UINT64_MAX);

}  // namespace korvel::cli
