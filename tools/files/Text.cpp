/*
 * Turns bytes of unknown origin into text fit to show, by walking the input one UTF-8 sequence at
 * a time. One decoding step gives the length of the sequence at a position, or 0; the validity
 * test stops at the first 0, while the converting functions write that single byte as \xHH and go
 * on at the very next one, so a bad byte never swallows valid text behind it. Quoting is built on
 * escaping, and the trimming of line ends looks at bytes alone.
 */
#include "Text.h"

#include <cstdint>
#include <cstdio>

namespace korvel::files {
namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 if none starts there.
size_t SequenceAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, and 80 to BF only continue a sequence, so
  // all of them end in the last else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // at most U+10FFFF
  } else {
    return 0;
  }
  // Must come before any later byte is read: E2 82 at the end of the text leaves 2 bytes of 3 and
  // gives 0.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

void AppendHex(std::string& out, uint8_t byte) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  out += hex;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = SequenceAt(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string Utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t n = SequenceAt(text, at);
    if (n == 0) {
      AppendHex(out, static_cast<uint8_t>(text[at++]));
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string Escaped(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    const size_t n = SequenceAt(text, at);
    if (n == 0) {
      AppendHex(out, static_cast<uint8_t>(c));
      ++at;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    ++at;
    if (c == '\\') out += "\\\\";
    else if (c == quote) out += std::string("\\") + quote;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) AppendHex(out, static_cast<uint8_t>(c));
    else out += c;
  }
  return out;
}

std::string Quoted(std::string_view text) { return "'" + Escaped(text, '\'') + "'"; }

std::string WithoutTrailingBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t lineStart = 0;
  // With <=, a text ending in a newline gets one more pass over an empty line, which adds nothing
  // and ends the loop: "a \n" becomes "a\n".
  while (lineStart <= text.size()) {
    const size_t newline = text.find('\n', lineStart);
    std::string_view line = text.substr(lineStart, newline == std::string_view::npos ? std::string_view::npos
                                                                                     : newline - lineStart);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.append(line);
    if (newline == std::string_view::npos) break;
    out += '\n';
    lineStart = newline + 1;
  }
  return out;
}

}  // namespace korvel::files
