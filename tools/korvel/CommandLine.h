// Pieces of the command line that the subcommands share: numbers read by the
// one grammar of the tools (Number.h), and input files checked before a byte
// of them is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "FileOptions.h"
#include "Number.h"

namespace korvel::cli {

// Options that name files are marked as such (FileOptions.h).
using files::Names;
using files::NamesFile;

// A Windows CE 5 process has a 32 MiB slot: no larger file is a DLL it loads.
inline constexpr std::uintmax_t kMaxDllBytes = 32u << 20;

// The grammar, for footers and docs/korvel.md.
inline constexpr const char* kNumbersFooter =
    "Numbers: decimal (leading zeros allowed, still decimal) or hexadecimal with 0x; a minus sign only where "
    "the value is signed (the divider).";

// "the divider '2147483648' is out of range (-2147483648 to 2147483647)"
std::string NumberRefusal(std::string_view what, std::string_view text, NumberError error, NumberType type);

// A CLI11 transform for an option that takes a number of `type`: refuses what
// the grammar or the type's range refuses, saying why, and hands CLI11 the
// value in plain decimal, so that CLI11's own reading (which takes 010 as
// octal) never sees the text as typed.
CLI::Validator NumberOption(NumberType type, const std::string& typeName = "NUMBER");

// A CLI11 check that the value is not empty (a path, a name).
CLI::Validator NonEmpty();

// Ends the command with kExitBadInput unless `path` names a regular file
// (after links) of at most maxBytes (Input.h). `what` names it in the message.
void CheckInputFile(const GlobalOptions& global, const std::string& path, std::uintmax_t maxBytes,
                    std::string_view what);

}  // namespace korvel::cli
