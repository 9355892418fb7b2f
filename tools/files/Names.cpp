/*
 * Converts names between UTF-16 and UTF-8, compares them without regard to case, and checks names
 * and whole paths against the phone's rules. SplitPhonePath hands each part to CheckName, which
 * relies on Utf8Of to measure the name in bytes. SameNameInAnyCase goes from UTF-8 through Utf16Of
 * to FoldedName and compares the folded code points. The converters refuse malformed text
 * outright, while folding lets it through unchanged. The one piece of shared state is the locale
 * that FoldCase creates on first use and keeps.
 */
#include "Names.h"

#include "Text.h"

#include <locale.h>
#include <wctype.h>

namespace korvel::files {
namespace {

bool High(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool Low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Maps one code point to one code point, so folding never changes how many there are. If the
// locale cannot be created, only a to z are folded.
char32_t FoldCase(char32_t c) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (unicode != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode));
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

}  // namespace

std::optional<std::string> Utf8Of(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (High(text[i])) {
      if (i + 1 == text.size() || !Low(text[i + 1])) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // increment consumes the low half, which the loop would otherwise refuse as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (Low(text[i])) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::u16string> Utf16Of(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    // least is the smallest code point that needs this many bytes, used below to refuse overlong
    // forms.
    char32_t c = 0, least = 0;
    if (lead < 0x80) length = 1, c = lead;
    else if ((lead & 0xE0) == 0xC0) length = 2, c = lead & 0x1Fu, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, c = lead & 0x0Fu, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, c = lead & 0x07u, least = 0x10000;
    else return std::nullopt;
    // Keeps the loop below from reading past the end when the last sequence is cut short.
    if (text.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3Fu);
    }
    // C0 AF decodes to 0x2F, below its least of 0x80, and F4 90 80 80 to 0x110000, past the last
    // code point; both are refused, as are encoded surrogates.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

std::u32string FoldedName(std::u16string_view name) {
  std::u32string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (High(name[i]) && i + 1 < name.size() && Low(name[i + 1]))
      c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
    out += FoldCase(c);
  }
  return out;
}

bool SameNameInAnyCase(std::string_view a, std::string_view b) {
  // Must come before the conversion: it is what makes a name that is not UTF-8 equal to itself.
  if (a == b) return true;
  const auto wideA = Utf16Of(a), wideB = Utf16Of(b);
  return wideA && wideB && FoldedName(*wideA) == FoldedName(*wideB);
}

NameCheck CheckName(std::u16string_view name, bool wildcards) {
  if (name.empty()) return {NameFault::Empty};
  size_t characters = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < 0x20 || c == 0x7F) return {NameFault::Control, c};
    const bool wild = c == u'*' || c == u'?';
    if (std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos && !(wild && wildcards))
      return {NameFault::Reserved, c};
    // Steps over the low half so that a pair counts as one character.
    if (High(c) && i + 1 < name.size() && Low(name[i + 1])) ++i;
    else if (High(c) || Low(c)) return {NameFault::NotText};
    ++characters;
  }
  if (name == u"." || name == u"..") return {NameFault::Dots};
  if (name.back() == u' ' || name.back() == u'.') return {NameFault::TrailingBlankOrDot};
  // Utf8Of has a value here because the loop has already refused unpaired halves. Both limits
  // matter: 100 characters of three bytes each pass the first but make 300 bytes.
  if (characters > kMaxNameCharacters || Utf8Of(name)->size() > kMaxNameCharacters) return {NameFault::TooLong};
  return {};
}

PhonePath SplitPhonePath(std::u16string_view path, const PathRules& rules) {
  PhonePath out;
  // Taken before the leading backslash is removed, so that it counts towards the limit.
  const size_t units = path.size();
  if (path.empty() || path.front() != u'\\') {
    if (rules.FromRootOnly) {
      out.Fault = PhonePath::NotFromRoot;
      return out;
    }
  } else {
    path.remove_prefix(1);
  }
  if (units > kMaxPhonePathUnits) {
    out.Fault = PhonePath::TooLong;
    return out;
  }
  if (path.empty()) return out;
  for (size_t start = 0;;) {
    const size_t end = path.find(u'\\', start);
    const bool last = end == std::u16string_view::npos;
    out.Parts.emplace_back(path.substr(start, last ? std::u16string_view::npos : end - start));
    // Empty parts reach CheckName too, so a doubled or trailing backslash ends as BadPart with
    // Empty.
    out.Name = CheckName(out.Parts.back(), rules.Wildcards && last);
    if (!out.Name.Ok()) {
      out.Fault = PhonePath::BadPart;
      return out;
    }
    if (last) return out;
    start = end + 1;
  }
}

std::string PhoneQuoted(std::string_view path) {
  std::string out = "\"";
  for (const char c : Utf8(path)) {
    // Where char is signed, bytes from 0x80 up would be negative, pass as control characters and
    // index kDigits out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || byte < 0x20 || byte == 0x7F) {
      static const char kDigits[] = "0123456789ABCDEF";
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace korvel::files
