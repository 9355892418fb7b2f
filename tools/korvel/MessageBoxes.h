// Message boxes that the library or a program showed on the emulated phone,
// as every subcommand prints them: text, caption and style.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/SimPhone.h"

namespace korvel::cli {

// "text" with line breaks as \n and quotes as \"
std::string Quote(const std::string& text);

// message box: "Text" (caption "Caption", style 0x10000)
std::string MessageBoxLine(const sim::MessageBoxShown& box);

// {"text": ..., "caption": ..., "style": ...}
nlohmann::json MessageBoxJson(const sim::MessageBoxShown& box);

}  // namespace korvel::cli
