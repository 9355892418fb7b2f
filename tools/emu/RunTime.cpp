// The C run-time functions of COREDLL.dll that phone programs import by
// name: string length, copy, compare and search, narrow and wide; formatted
// print into a buffer; number parsing; memmove, abs and labs. Each behaves
// as the system's does. Every pointer the program passes is checked: text
// must end in readable memory and output must fit writable memory, or the
// call is the program's fault.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "ProcessState.h"

namespace korvel::emu {

namespace {

using State = Process::State;
using Text = std::u16string;  // units of either width, zero-extended

constexpr uint32_t kMaxPrecision = 512;  // the system's printf caps precision there
constexpr uint64_t kMaxOutputUnits = uint64_t{1} << 24;

// A zero-terminated text of `width`-byte units at `at`, read as the system's
// functions read it: unit by unit, as far as they need, so that reading
// faults only at a unit that cannot be read. Read ahead in chunks where the
// memory allows.
class TextReader {
 public:
  TextReader(State& s, uint32_t at, unsigned width, const char* what) : s_(s), next_(at), width_(width), what_(what) {}

  // The next unit (0 at the text's end); false, with the fault recorded, when it cannot be read.
  bool Next(char16_t* unit) {
    if (used_ == filled_ && !Fill()) return false;
    *unit = width_ == 1 ? chunk_[used_] : static_cast<char16_t>(chunk_[used_] | chunk_[used_ + 1] << 8);
    used_ += width_;
    return true;
  }

 private:
  bool Fill() {
    constexpr uint64_t kChunkBytes = 512;
    uint64_t bytes = kChunkBytes;
    if (next_ + bytes > (uint64_t{1} << 32) || !s_.Readable(static_cast<uint32_t>(next_), bytes)) bytes = width_;
    if (next_ + bytes > (uint64_t{1} << 32)) {
      s_.Fault(std::string(what_) + ": text runs past the end of the address space");
      return false;
    }
    if (!s_.ReadBytes(static_cast<uint32_t>(next_), chunk_, static_cast<uint32_t>(bytes), what_)) return false;
    next_ += bytes;
    used_ = 0;
    filled_ = static_cast<size_t>(bytes);
    return true;
  }

  State& s_;
  uint64_t next_;
  unsigned width_;
  const char* what_;
  uint8_t chunk_[512];
  size_t used_ = 0, filled_ = 0;
};

// The text at `at`, at most `max` units of it (the terminator not counted).
bool ReadText(State& s, uint32_t at, unsigned width, uint64_t max, Text* out, const char* what) {
  out->clear();
  TextReader reader(s, at, width, what);
  char16_t unit = 0;
  while (out->size() < max) {
    if (!reader.Next(&unit)) return false;
    if (unit == 0) break;
    out->push_back(unit);
  }
  return true;
}

// Units written as `width`-byte units at `at`: wide as they are, narrow cut
// to bytes (a unit above 0xFF becomes '?', as converting to the system's
// code page gives for a character it lacks).
bool WriteText(State& s, uint32_t at, unsigned width, const Text& text, bool terminate, const char* what) {
  std::string bytes;
  bytes.reserve((text.size() + 1) * width);
  auto put = [&](char16_t unit) {
    if (width == 1) {
      bytes.push_back(static_cast<char>(unit > 0xFF ? u'?' : unit));
    } else {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
  };
  for (char16_t unit : text) put(unit);
  if (terminate) put(0);
  if (bytes.size() > 0xFFFFFFFFu) {
    s.Fault(std::string(what) + ": output larger than the address space");
    return false;
  }
  return s.WriteBytes(at, bytes.data(), static_cast<uint32_t>(bytes.size()), what);
}

uint64_t UnitCount(State& s, uint32_t count, unsigned width, const char* what) {
  const uint64_t bytes = uint64_t{count} * width;
  if (bytes > 0xFFFFFFFFu) s.Fault(std::string(what) + ": " + std::to_string(count) + " units do not fit the address space");
  return bytes;
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Two texts compared unit by unit as unsigned units, up to the first
// difference or `max` units: -1, 0 or 1; false on a fault.
bool Compare(State& s, uint32_t a, uint32_t b, unsigned width, uint64_t max, bool ignoreCase, const char* what,
             int* order) {
  TextReader x(s, a, width, what), y(s, b, width, what);
  *order = 0;
  for (uint64_t i = 0; i < max; ++i) {
    char16_t p = 0, q = 0;
    if (!x.Next(&p) || !y.Next(&q)) return false;
    if (ignoreCase) {
      p = Lower(p);
      q = Lower(q);
    }
    if (p != q) {
      *order = p < q ? -1 : 1;
      return true;
    }
    if (p == 0) return true;
  }
  return true;
}

// --- Length, copy, compare, search -------------------------------------------------

template <unsigned W>
void OpLength(State& s) {
  Text t;
  if (!ReadText(s, s.Arg(0), W, UINT64_MAX, &t, W == 1 ? "strlen" : "wcslen")) return;
  s.Return(static_cast<uint32_t>(t.size()));
}

template <unsigned W>
void OpCopy(State& s) {
  const char* what = W == 1 ? "strcpy" : "wcscpy";
  const uint32_t dest = s.Arg(0);
  Text t;
  if (!ReadText(s, s.Arg(1), W, UINT64_MAX, &t, what) || !WriteText(s, dest, W, t, true, what)) return;
  s.Return(dest);
}

// At most n units of the source, then zeros up to n units.
template <unsigned W>
void OpCopyBounded(State& s) {
  const char* what = W == 1 ? "strncpy" : "wcsncpy";
  const uint32_t dest = s.Arg(0), source = s.Arg(1), n = s.Arg(2);
  const uint64_t bytes = UnitCount(s, n, W, what);
  if (!s.Faults.empty() || !s.CheckWritable(dest, static_cast<uint32_t>(bytes), what)) return;
  Text t;
  if (!ReadText(s, source, W, n, &t, what)) return;
  t.resize(n, u'\0');
  if (!WriteText(s, dest, W, t, false, what)) return;
  s.Return(dest);
}

template <unsigned W>
void OpAppend(State& s) {
  const char* what = W == 1 ? "strcat" : "wcscat";
  const uint32_t dest = s.Arg(0);
  Text head, tail;
  if (!ReadText(s, dest, W, UINT64_MAX, &head, what) || !ReadText(s, s.Arg(1), W, UINT64_MAX, &tail, what)) return;
  if (!WriteText(s, dest + static_cast<uint32_t>(head.size() * W), W, tail, true, what)) return;
  s.Return(dest);
}

template <unsigned W, bool IgnoreCase>
void OpCompare(State& s) {
  const char* what = W == 1 ? (IgnoreCase ? "_stricmp" : "strcmp") : (IgnoreCase ? "_wcsicmp" : "wcscmp");
  int order = 0;
  if (Compare(s, s.Arg(0), s.Arg(1), W, UINT64_MAX, IgnoreCase, what, &order)) s.Return(static_cast<uint32_t>(order));
}

template <unsigned W>
void OpCompareBounded(State& s) {
  const char* what = W == 1 ? "strncmp" : "wcsncmp";
  int order = 0;
  if (Compare(s, s.Arg(0), s.Arg(1), W, s.Arg(2), false, what, &order)) s.Return(static_cast<uint32_t>(order));
}

// The first (or last) unit equal to c; the terminator itself can be found.
// The first is looked for only as far as it takes.
template <unsigned W, bool Last>
void OpFindUnit(State& s) {
  const char* what = W == 1 ? (Last ? "strrchr" : "strchr") : (Last ? "wcsrchr" : "wcschr");
  const uint32_t at = s.Arg(0);
  const auto c = static_cast<char16_t>(W == 1 ? s.Arg(1) & 0xFF : s.Arg(1) & 0xFFFF);
  TextReader reader(s, at, W, what);
  uint32_t found = 0;
  for (uint32_t i = 0;; ++i) {
    char16_t unit = 0;
    if (!reader.Next(&unit)) return;
    if (unit == c) {
      found = at + i * W;
      if (!Last || c == 0) break;
    }
    if (unit == 0) break;
  }
  s.Return(found);
}

// The first place where the key's text stands, read as far as it takes.
template <unsigned W>
void OpFindText(State& s) {
  const char* what = W == 1 ? "strstr" : "wcsstr";
  const uint32_t at = s.Arg(0);
  Text key, seen;
  if (!ReadText(s, s.Arg(1), W, UINT64_MAX, &key, what)) return;
  TextReader reader(s, at, W, what);
  while (seen.size() < key.size() || seen.compare(seen.size() - key.size(), key.size(), key) != 0) {
    char16_t unit = 0;
    if (!reader.Next(&unit)) return;
    if (unit == 0) return s.Return(0);
    seen.push_back(unit);
  }
  s.Return(at + static_cast<uint32_t>((seen.size() - key.size()) * W));
}

void OpMemmove(State& s) {
  const uint32_t dest = s.Arg(0);
  if (s.CopyBytes(dest, s.Arg(1), s.Arg(2), "memmove")) s.Return(dest);
}

void OpAbs(State& s) {
  const uint32_t v = s.Arg(0);
  s.Return(static_cast<int32_t>(v) < 0 ? 0u - v : v);  // abs(INT_MIN) stays INT_MIN
}

// --- Number parsing ----------------------------------------------------------------

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

// A number's text: the blanks before it, then the units that a number can
// hold (letters, digits, signs, the point), read no further than that.
bool ReadNumberText(State& s, uint32_t at, unsigned width, Text* t, const char* what) {
  t->clear();
  TextReader reader(s, at, width, what);
  bool blanks = true;
  for (;;) {
    char16_t unit = 0;
    if (!reader.Next(&unit)) return false;
    blanks = blanks && IsSpace(unit);
    if (!blanks && DigitValue(unit) == 99 && unit != u'+' && unit != u'-' && unit != u'.') return true;
    t->push_back(unit);
  }
}

bool StoreEnd(State& s, uint32_t endAt, uint32_t at, unsigned width, size_t units, const char* what) {
  if (endAt == 0) return true;
  const uint32_t end = at + static_cast<uint32_t>(units * width);
  return s.WriteBytes(endAt, &end, 4, what);
}

// strtol and strtoul as the system's: blanks, a sign, 0x for base 16 (and
// base 0, where a leading 0 means octal), then digits of the base. Out of
// range gives the limit (LONG_MAX, LONG_MIN, ULONG_MAX); errno is not kept.
// With no digits the result is 0 and the end is the text's start, also
// after a "0x" with no hexadecimal digit.
struct Parsed {
  uint32_t Value;
  size_t End;
};

Parsed ParseInteger(const Text& t, uint32_t base, bool isSigned) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  if (base == 1 || base > 36) return {0, 0};
  const bool hexPrefix = i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X');
  if (base == 0) base = hexPrefix ? 16 : i < t.size() && t[i] == u'0' ? 8 : 10;
  if (base == 16 && hexPrefix) i += 2;
  uint64_t value = 0;
  bool digits = false, overflow = false;
  for (; i < t.size() && static_cast<uint32_t>(DigitValue(t[i])) < base; ++i) {
    digits = true;
    value = value * base + static_cast<uint32_t>(DigitValue(t[i]));
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu;
    }
  }
  if (!digits) return {0, 0};
  if (isSigned) {
    const uint64_t limit = negative ? uint64_t{0x80000000u} : uint64_t{0x7FFFFFFFu};
    if (overflow || value > limit) return {negative ? 0x80000000u : 0x7FFFFFFFu, i};
  } else if (overflow) {
    return {0xFFFFFFFFu, i};
  }
  const auto v = static_cast<uint32_t>(value);
  return {negative ? 0u - v : v, i};
}

template <unsigned W, bool Signed>
void OpStrtol(State& s) {
  const char* what = W == 1 ? (Signed ? "strtol" : "strtoul") : (Signed ? "wcstol" : "wcstoul");
  const uint32_t at = s.Arg(0), endAt = s.Arg(1), base = s.Arg(2);
  Text t;
  if (!ReadNumberText(s, at, W, &t, what)) return;
  const Parsed p = ParseInteger(t, base, Signed);
  if (!StoreEnd(s, endAt, at, W, p.End, what)) return;
  s.Return(p.Value);
}

// atoi, atol and _wtoi: strtol's in base 10.
template <unsigned W>
void OpAtoi(State& s) {
  Text t;
  if (!ReadNumberText(s, s.Arg(0), W, &t, W == 1 ? "atoi" : "_wtoi")) return;
  s.Return(ParseInteger(t, 10, true).Value);
}

void ReturnDouble(State& s, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  s.SetReg(UC_ARM_REG_R0, static_cast<uint32_t>(bits));
  s.SetReg(UC_ARM_REG_R1, static_cast<uint32_t>(bits >> 32));
}

// strtod as the system's: blanks, a sign, digits with one decimal point,
// an exponent (e or E, and d or D); correctly rounded. Overflow gives
// HUGE_VAL with the sign, underflow 0; no conversion gives 0 with the end
// at the text's start.
template <unsigned W>
void OpStrtod(State& s) {
  const char* what = W == 1 ? "strtod" : "wcstod";
  const uint32_t at = s.Arg(0), endAt = s.Arg(1);
  Text t;
  if (!ReadNumberText(s, at, W, &t, what)) return;
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  std::string number;
  size_t digits = 0;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i, ++digits) number += static_cast<char>(t[i]);
  if (i < t.size() && t[i] == u'.') {
    number += '.';
    for (++i; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i, ++digits) number += static_cast<char>(t[i]);
  }
  double value = 0;
  size_t end = 0;
  if (digits != 0) {
    end = i;
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E' || t[i] == u'd' || t[i] == u'D')) {
      size_t j = i + 1;
      std::string exponent = "e";
      if (j < t.size() && (t[j] == u'+' || t[j] == u'-')) exponent += static_cast<char>(t[j++]);
      const size_t first = j;
      for (; j < t.size() && t[j] >= u'0' && t[j] <= u'9'; ++j) exponent += static_cast<char>(t[j]);
      if (j != first) {
        number += exponent;
        end = j;
      }
    }
    const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: the C library's strtod tells which.
      value = std::fabs(std::strtod(number.c_str(), nullptr)) >= 1.0 ? HUGE_VAL : 0.0;
    }
    if (negative) value = -value;
  }
  if (!StoreEnd(s, endAt, at, W, end, what)) return;
  ReturnDouble(s, value);
}

// --- Formatted print -----------------------------------------------------------------

// The values after the format, as the calling convention passes them:
// 32-bit words in r0-r3 then on the stack; a 64-bit value in an even
// register pair or at an 8-byte aligned stack slot.
struct Values {
  State& S;
  size_t Next;
  uint32_t Word() { return S.Arg(Next++); }
  uint64_t Pair() {
    Next += Next & 1;
    const uint64_t low = Word();
    return low | uint64_t{Word()} << 32;
  }
  double Double() {
    const uint64_t bits = Pair();
    double v = 0;
    std::memcpy(&v, &bits, 8);
    return v;
  }
};

struct Conversion {
  bool Left = false, Plus = false, Space = false, Alt = false, Zero = false;
  int64_t Width = 0;
  int64_t Precision = -1;
  char Length = 0;  // 'h', 'l' (also w), 'q' (ll, I64)
  char16_t Type = 0;
};

void AppendAscii(Text* out, const std::string& s) {
  for (char c : s) out->push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// The system's exponent has at least three digits (1.5e+003).
std::string ThreeDigitExponent(std::string text) {
  const size_t e = text.find_first_of("eE");
  if (e == std::string::npos || e + 2 > text.size()) return text;
  const size_t digits = text.size() - (e + 2);
  if (digits < 3) text.insert(e + 2, 3 - digits, '0');
  return text;
}

// A number's text with its prefix (sign, 0x) split off, so that zero padding goes between.
void AppendPadded(Text* out, const Conversion& conv, const std::string& prefix, const std::string& body, bool zeroPad,
                  uint64_t room) {
  const uint64_t length = prefix.size() + body.size();
  const uint64_t pad = conv.Width > 0 && static_cast<uint64_t>(conv.Width) > length
                           ? std::min<uint64_t>(static_cast<uint64_t>(conv.Width) - length, room + 1)
                           : 0;
  if (!conv.Left && !zeroPad) out->append(pad, u' ');
  AppendAscii(out, prefix);
  if (!conv.Left && zeroPad) out->append(pad, u'0');
  AppendAscii(out, body);
  if (conv.Left) out->append(pad, u' ');
}

void AppendText(Text* out, const Conversion& conv, const Text& text, uint64_t room) {
  const uint64_t pad = conv.Width > 0 && static_cast<uint64_t>(conv.Width) > text.size()
                           ? std::min<uint64_t>(static_cast<uint64_t>(conv.Width) - text.size(), room + 1)
                           : 0;
  if (!conv.Left) out->append(pad, conv.Zero ? u'0' : u' ');
  out->append(text);
  if (conv.Left) out->append(pad, u' ');
}

void FormatInteger(Text* out, const Conversion& conv, Values& v, uint64_t room) {
  const bool isSigned = conv.Type == u'd' || conv.Type == u'i';
  uint64_t raw = conv.Length == 'q' ? v.Pair() : v.Word();
  if (conv.Length == 'h') raw &= 0xFFFF;
  bool negative = false;
  uint64_t magnitude = raw;
  if (isSigned) {
    int64_t value = conv.Length == 'q'   ? static_cast<int64_t>(raw)
                    : conv.Length == 'h' ? static_cast<int16_t>(raw)
                                         : static_cast<int32_t>(raw);
    negative = value < 0;
    magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  }
  char digits[32];
  const char* form = conv.Type == u'x' ? "%llx" : conv.Type == u'X' ? "%llX" : conv.Type == u'o' ? "%llo" : "%llu";
  std::snprintf(digits, sizeof digits, form, static_cast<unsigned long long>(magnitude));
  std::string body = digits;
  if (conv.Precision >= 0) {
    if (conv.Precision == 0 && magnitude == 0) body.clear();
    if (body.size() < static_cast<size_t>(conv.Precision)) body.insert(0, static_cast<size_t>(conv.Precision) - body.size(), '0');
  }
  std::string prefix;
  if (isSigned) prefix = negative ? "-" : conv.Plus ? "+" : conv.Space ? " " : "";
  if (conv.Alt && magnitude != 0 && (conv.Type == u'x' || conv.Type == u'X')) prefix = conv.Type == u'x' ? "0x" : "0X";
  if (conv.Alt && conv.Type == u'o' && body.front() != '0') body.insert(0, "0");
  AppendPadded(out, conv, prefix, body, conv.Zero && !conv.Left && conv.Precision < 0, room);
}

void FormatDouble(Text* out, const Conversion& conv, Values& v, uint64_t room) {
  const double value = v.Double();
  const bool negative = std::signbit(value);
  std::string prefix = negative ? "-" : conv.Plus ? "+" : conv.Space ? " " : "";
  if (!std::isfinite(value)) {
    // The system writes these as 1.#INF and 1.#QNAN.
    AppendPadded(out, conv, prefix, std::isinf(value) ? "1.#INF" : "1.#QNAN", false, room);
    return;
  }
  const int precision = static_cast<int>(conv.Precision < 0 ? 6 : conv.Precision);
  char form[8] = "%";
  size_t f = 1;
  if (conv.Alt) form[f++] = '#';
  form[f++] = '.';
  form[f++] = '*';
  form[f++] = static_cast<char>(conv.Type);
  std::string body(static_cast<size_t>(precision) + 400, '\0');
  const int n = std::snprintf(body.data(), body.size(), form, precision, std::fabs(value));
  body.resize(static_cast<size_t>(std::max(n, 0)));
  if (conv.Type != u'f') body = ThreeDigitExponent(body);
  AppendPadded(out, conv, prefix, body, conv.Zero && !conv.Left, room);
}

// %s %S %hs %ls %ws (and %c's kind): which width the text's units have.
// In the wide functions %s is wide and %S narrow; in the narrow ones the reverse.
unsigned TextWidth(const Conversion& conv, unsigned outWidth, char16_t lowerType) {
  if (conv.Length == 'h') return 1;
  if (conv.Length == 'l') return 2;
  return conv.Type == lowerType ? outWidth : 3 - outWidth;
}

// Formats the format's text, taking values from `v`; at most `limit` units
// are produced (more tells that the output does not fit). False with the
// fault recorded on a bad pointer or a conversion the system does not know.
// Without `floating` (wsprintf's conversions) e, f, g and o are no conversions.
bool Format(State& s, const Text& format, unsigned outWidth, Values& v, uint64_t limit, Text* out, const char* what,
            bool floating = true) {
  for (size_t i = 0; i < format.size() && out->size() <= limit; ++i) {
    if (format[i] != u'%') {
      out->push_back(format[i]);
      continue;
    }
    Conversion conv;
    for (++i; i < format.size(); ++i) {
      const char16_t c = format[i];
      if (c == u'-') conv.Left = true;
      else if (c == u'+') conv.Plus = true;
      else if (c == u' ') conv.Space = true;
      else if (c == u'#') conv.Alt = true;
      else if (c == u'0') conv.Zero = true;
      else break;
    }
    auto number = [&](int64_t* into) {
      if (i < format.size() && format[i] == u'*') {
        *into = static_cast<int32_t>(v.Word());
        ++i;
        return;
      }
      int64_t n = 0;
      for (; i < format.size() && format[i] >= u'0' && format[i] <= u'9'; ++i) n = std::min<int64_t>(n * 10 + (format[i] - u'0'), INT32_MAX);
      *into = n;
    };
    number(&conv.Width);
    if (conv.Width < 0) {
      conv.Left = true;
      conv.Width = -conv.Width;
    }
    if (i < format.size() && format[i] == u'.') {
      ++i;
      number(&conv.Precision);
      if (conv.Precision < 0) conv.Precision = -1;
    }
    if (conv.Precision > kMaxPrecision) conv.Precision = kMaxPrecision;
    if (i + 2 < format.size() && format[i] == u'I' && format[i + 1] == u'6' && format[i + 2] == u'4') {
      conv.Length = 'q';
      i += 3;
    } else if (i + 1 < format.size() && format[i] == u'l' && format[i + 1] == u'l') {
      conv.Length = 'q';
      i += 2;
    } else if (i < format.size() && (format[i] == u'h' || format[i] == u'l' || format[i] == u'w')) {
      conv.Length = format[i] == u'h' ? 'h' : 'l';
      ++i;
    } else if (i < format.size() && format[i] == u'L') {
      ++i;  // long double is double
    }
    if (i >= format.size()) break;
    conv.Type = format[i];
    const uint64_t room = limit - std::min<uint64_t>(limit, out->size());
    switch (conv.Type) {
      case u'o':
        if (!floating) {
          out->push_back(conv.Type);
          break;
        }
        [[fallthrough]];
      case u'd': case u'i': case u'u': case u'x': case u'X':
        FormatInteger(out, conv, v, room);
        break;
      case u'p':
        conv.Type = u'X';
        conv.Precision = 8;
        conv.Length = 0;
        FormatInteger(out, conv, v, room);
        break;
      case u'e': case u'E': case u'f': case u'g': case u'G':
        if (floating) FormatDouble(out, conv, v, room);
        else out->push_back(conv.Type);
        break;
      case u'c': case u'C': {
        const uint32_t c = v.Word();
        const unsigned width = TextWidth(conv, outWidth, u'c');
        AppendText(out, conv, Text(1, static_cast<char16_t>(width == 1 ? c & 0xFF : c & 0xFFFF)), room);
        break;
      }
      case u's': case u'S': {
        const uint32_t at = v.Word();
        Text text;
        if (at == 0) {
          AppendAscii(&text, "(null)");
          if (conv.Precision >= 0) text.resize(std::min<size_t>(text.size(), static_cast<size_t>(conv.Precision)));
        } else {
          const uint64_t max = conv.Precision >= 0 ? static_cast<uint64_t>(conv.Precision) : UINT64_MAX;
          if (!s.Faults.empty() || !ReadText(s, at, TextWidth(conv, outWidth, u's'), max, &text, what)) return false;
        }
        AppendText(out, conv, text, room);
        break;
      }
      case u'n':
        s.Fault(std::string(what) + ": the conversion %n is not supported");
        return false;
      default:
        out->push_back(conv.Type);  // %% and any other character: the character itself
        break;
    }
    if (!s.Faults.empty()) return false;
  }
  return true;
}

// sprintf and swprintf: no size; the output must fit the buffer's memory.
template <unsigned W>
void OpPrint(State& s) {
  const char* what = W == 1 ? "sprintf" : "swprintf";
  const uint32_t buffer = s.Arg(0);
  Text format, out;
  if (!ReadText(s, s.Arg(1), W, UINT64_MAX, &format, what)) return;
  Values v{s, 2};
  if (!Format(s, format, W, v, kMaxOutputUnits, &out, what)) return;
  if (out.size() > kMaxOutputUnits) return s.Fault(std::string(what) + ": output of more than 16 Mi units");
  if (!WriteText(s, buffer, W, out, true, what)) return;
  s.Return(static_cast<uint32_t>(out.size()));
}

// _snprintf and _snwprintf: at most count units stored. The terminator is
// stored when there is room for it; output of count units exactly is stored
// without it, and longer output is cut to count units and gives -1.
template <unsigned W>
void OpPrintBounded(State& s) {
  const char* what = W == 1 ? "_snprintf" : "_snwprintf";
  const uint32_t buffer = s.Arg(0), count = s.Arg(1);
  Text format, out;
  if (!ReadText(s, s.Arg(2), W, UINT64_MAX, &format, what)) return;
  Values v{s, 3};
  if (!Format(s, format, W, v, std::min<uint64_t>(count, kMaxOutputUnits), &out, what)) return;
  if (out.size() > kMaxOutputUnits) return s.Fault(std::string(what) + ": output of more than 16 Mi units");
  if (out.size() > count) {
    out.resize(count);
    if (!WriteText(s, buffer, W, out, false, what)) return;
    return s.Return(0xFFFFFFFFu);
  }
  if (!WriteText(s, buffer, W, out, out.size() < count, what)) return;
  s.Return(static_cast<uint32_t>(out.size()));
}

}  // namespace

bool FormatWsprintf(State& s, const std::u16string& format, std::u16string* out) {
  Values v{s, 2};
  out->clear();
  if (!Format(s, format, 2, v, kMaxWsprintfUnits, out, "wsprintf", false)) return false;
  if (out->size() > kMaxWsprintfUnits) out->resize(kMaxWsprintfUnits);
  return true;
}

namespace {

const Operation kRunTimeOperations[] = {
    {"coredll.dll", 0, "strlen", OpLength<1>},
    {"coredll.dll", 0, "wcslen", OpLength<2>},
    {"coredll.dll", 0, "strcpy", OpCopy<1>},
    {"coredll.dll", 0, "wcscpy", OpCopy<2>},
    {"coredll.dll", 0, "strncpy", OpCopyBounded<1>},
    {"coredll.dll", 0, "wcsncpy", OpCopyBounded<2>},
    {"coredll.dll", 0, "strcat", OpAppend<1>},
    {"coredll.dll", 0, "wcscat", OpAppend<2>},
    {"coredll.dll", 0, "strcmp", OpCompare<1, false>},
    {"coredll.dll", 0, "wcscmp", OpCompare<2, false>},
    {"coredll.dll", 0, "_stricmp", OpCompare<1, true>},
    {"coredll.dll", 0, "_wcsicmp", OpCompare<2, true>},
    {"coredll.dll", 0, "strncmp", OpCompareBounded<1>},
    {"coredll.dll", 0, "wcsncmp", OpCompareBounded<2>},
    {"coredll.dll", 0, "strchr", OpFindUnit<1, false>},
    {"coredll.dll", 0, "wcschr", OpFindUnit<2, false>},
    {"coredll.dll", 0, "strrchr", OpFindUnit<1, true>},
    {"coredll.dll", 0, "wcsrchr", OpFindUnit<2, true>},
    {"coredll.dll", 0, "strstr", OpFindText<1>},
    {"coredll.dll", 0, "wcsstr", OpFindText<2>},
    {"coredll.dll", 0, "sprintf", OpPrint<1>},
    {"coredll.dll", 0, "swprintf", OpPrint<2>},
    {"coredll.dll", 0, "_snprintf", OpPrintBounded<1>},
    {"coredll.dll", 0, "_snwprintf", OpPrintBounded<2>},
    {"coredll.dll", 0, "strtol", OpStrtol<1, true>},
    {"coredll.dll", 0, "wcstol", OpStrtol<2, true>},
    {"coredll.dll", 0, "strtoul", OpStrtol<1, false>},
    {"coredll.dll", 0, "wcstoul", OpStrtol<2, false>},
    {"coredll.dll", 0, "atoi", OpAtoi<1>},
    {"coredll.dll", 0, "atol", OpAtoi<1>},
    {"coredll.dll", 0, "_wtoi", OpAtoi<2>},
    {"coredll.dll", 0, "strtod", OpStrtod<1>},
    {"coredll.dll", 0, "wcstod", OpStrtod<2>},
    {"coredll.dll", 0, "memmove", OpMemmove},
    {"coredll.dll", 0, "abs", OpAbs},
    {"coredll.dll", 0, "labs", OpAbs},
};

}  // namespace

std::span<const Operation> RunTimeOperations() { return kRunTimeOperations; }

}  // namespace korvel::emu
