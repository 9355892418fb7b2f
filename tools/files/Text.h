// Text that reaches people and JSON, shown the same way by every program.
//
// The one rule for bytes that are not UTF-8 (a path or name may hold any
// byte): each byte that is not part of a valid UTF-8 sequence stands as the
// four characters \xHH (HH its value in upper-case hexadecimal). JSON strings
// keep every valid character as it is, so such a string is the real text
// whenever the text is UTF-8. Text for people goes further and quotes a path
// or name with C-style escapes, so that nothing in it can pass for something
// else: \\ for a backslash, \' for the quote, \n \r \t, and \xHH for any other
// control byte and for bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korvel::files {

// Whether text is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view text);

// text with every byte that is not part of valid UTF-8 as \xHH; valid UTF-8
// comes back unchanged.
std::string Utf8(std::string_view text);

// text between single quotes, escaped for people as described above.
std::string Quoted(std::string_view text);

// Quoted without the quotes, with " as the quote to escape: for texts that
// stand between double quotes.
std::string Escaped(std::string_view text, char quote = '\'');

// text with the blanks (spaces and tabs) at the end of each line removed.
std::string WithoutTrailingBlanks(std::string_view text);

}  // namespace korvel::files
