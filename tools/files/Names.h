// Names on the phone, one rule for every tool that resolves them in the
// phone's store (the installer's Store.h in UTF-8, the emulator's object
// store in UTF-16): which names the phone takes, and when two names are the
// same in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::files {

// UTF-16 text as UTF-8, and back; none if it is not valid text.
std::optional<std::string> Utf8Of(std::u16string_view text);
std::optional<std::u16string> Utf16Of(std::string_view text);

// A name as the phone compares it, without regard to case: each code point
// upper-cased by the host's Unicode tables (the C.UTF-8 locale; ASCII alone
// where the host has none). A unit that is not part of valid text stays as
// it is.
std::u32string FoldedName(std::u16string_view name);
// Whether two UTF-8 names are the same name to the phone; a name that is not
// UTF-8 is the same only as itself.
bool SameNameInAnyCase(std::string_view a, std::string_view b);

// What keeps a name from being one the phone takes. The phone takes a name
// that is not empty, holds no control character and none of \ / : * ? " < >
// | (a search's pattern may hold * and ?), is not "." or "..", does not end
// in a blank or a dot, is valid text, and has at most 255 characters and 255
// bytes as the host spells it (UTF-8).
enum class NameFault { None, Empty, NotText, Control, Reserved, Dots, TrailingBlankOrDot, TooLong };
struct NameCheck {
  NameFault Fault = NameFault::None;
  char16_t Character = 0;  // the one at fault, for Control and Reserved
  bool Ok() const { return Fault == NameFault::None; }
};
inline constexpr size_t kMaxNameCharacters = 255;
NameCheck CheckName(std::u16string_view name, bool wildcards = false);

// A phone path taken apart at its backslashes: absolute from the root `\`
// (the root itself has no parts), at most MAX_PATH less the terminating zero
// (259 UTF-16 units), each part a name the phone takes (in a search's
// pattern, the last part may hold * and ?). With `fromRootOnly` false, a
// path without the leading backslash is taken from the root too, as the
// system does (it has no current folder).
inline constexpr size_t kMaxPhonePathUnits = 259;
struct PathRules {
  bool FromRootOnly = true;
  bool Wildcards = false;
};
struct PhonePath {
  enum Fault { None, NotFromRoot, TooLong, BadPart } Fault = None;
  std::vector<std::u16string> Parts;  // for BadPart: those before it and the one at fault
  NameCheck Name;                     // for BadPart
  bool Ok() const { return Fault == None; }
};
PhonePath SplitPhonePath(std::u16string_view path, const PathRules& rules);

// A phone path (UTF-8) for people, as the system writes one: between double
// quotes, its backslashes as they are. A character that no phone name holds
// (a double quote, a control character) and a byte that is not UTF-8 show as
// \xHH, so a path of names the phone takes shows exactly as it is.
std::string PhoneQuoted(std::string_view path);

}  // namespace korvel::files
