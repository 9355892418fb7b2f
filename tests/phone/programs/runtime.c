/* The C run-time functions of COREDLL.dll and the kit's qsort, as a phone
 * program calls them. Without arguments it runs every check and returns 0,
 * or the line of the first that failed. With "N ADDRESS" it makes misuse N
 * (a bad pointer, text without an end, a count past memory), which is the
 * program's fault; ADDRESS is a text the test placed before unmapped memory. */
#include "KorvelPhone.h"

#define CHECK(c)                 \
  do {                           \
    if (!(c)) return __LINE__;   \
  } while (0)

/* The wide and narrow prints give the text and its length. */
#define PRINTED(Unit, print, length, compare, expected, ...)                           \
  do {                                                                                  \
    Unit out_[160];                                                                     \
    int n_ = print(out_, __VA_ARGS__);                                                  \
    if (n_ != (int)length(expected) || compare(out_, expected) != 0) return __LINE__;  \
  } while (0)
#define WPRINT(...) PRINTED(KVL_WCHAR, swprintf, wcslen, wcscmp, __VA_ARGS__)
#define NPRINT(...) PRINTED(char, sprintf, strlen, strcmp, __VA_ARGS__)

#define LONG_MAX_ 2147483647L
#define LONG_MIN_ (-LONG_MAX_ - 1L)

static void Fill(KVL_WCHAR* to, size_t units) {
  size_t i;
  for (i = 0; i < units; ++i) to[i] = L'#';
}

static int Texts(void) {
  KVL_WCHAR w[16];
  char n[16];
  const KVL_WCHAR* dots = L"a.b.c";
  const char* ndots = "a.b.c";
  CHECK(wcslen(L"") == 0 && wcslen(L"abc") == 3 && strlen("") == 0 && strlen("abcd") == 4);
  CHECK(wcscpy(w, L"CPU") == w && wcscmp(w, L"CPU") == 0);
  CHECK(wcscat(w, L" speed") == w && wcscmp(w, L"CPU speed") == 0);
  CHECK(wcscat(w, L"") == w && wcslen(w) == 9);
  CHECK(strcpy(n, "") == n && strcat(n, "ab") == n && strcat(n, "c") == n && strcmp(n, "abc") == 0);
  /* Bounded copies pad with zeros up to the count, and add none when the text fills it. */
  Fill(w, 8);
  CHECK(wcsncpy(w, L"ab", 4) == w && w[1] == L'b' && w[2] == 0 && w[3] == 0 && w[4] == L'#');
  Fill(w, 8);
  CHECK(wcsncpy(w, L"abcdef", 3) == w && w[2] == L'c' && w[3] == L'#');
  CHECK(wcsncpy(w, L"zz", 0) == w && w[0] == L'a');
  n[3] = 'x';
  CHECK(strncpy(n, "abc", 3) == n && n[2] == 'c' && n[3] == 'x');
  /* Comparisons: the sign, unsigned units, the shorter text first. */
  CHECK(wcscmp(L"abc", L"abd") < 0 && wcscmp(L"abd", L"abc") > 0 && wcscmp(L"", L"") == 0);
  CHECK(wcscmp(L"ab", L"a") > 0 && wcscmp(L"a", L"ab") < 0 && wcscmp(L"\xE9", L"z") > 0);
  CHECK(strcmp("\x80", "a") > 0 && strcmp("abc", "abc") == 0 && strcmp("", "a") < 0);
  CHECK(wcsncmp(L"abcx", L"abcy", 3) == 0 && wcsncmp(L"abcx", L"abcy", 4) < 0 && wcsncmp(L"a", L"b", 0) == 0);
  CHECK(strncmp("ab", "abc", 5) < 0 && strncmp("abX", "abY", 2) == 0);
  CHECK(_wcsicmp(L"KorVel", L"korvEL") == 0 && _wcsicmp(L"a", L"B") < 0 && _wcsicmp(L"", L"") == 0);
  /* Compared in lower case: '_' comes before 'a', though after 'A'. */
  CHECK(_stricmp("_", "A") < 0 && strcmp("_", "A") > 0 && _stricmp("MHz", "mhz") == 0);
  /* Searches: first, last, the terminator itself, nothing; texts. */
  CHECK(wcschr(dots, L'.') == dots + 1 && wcsrchr(dots, L'.') == dots + 3);
  CHECK(wcschr(dots, 0) == dots + 5 && wcschr(dots, L'x') == 0 && wcsrchr(L"", L'a') == 0);
  CHECK(strchr(ndots, '.') == ndots + 1 && strrchr(ndots, '.') == ndots + 3 && strchr(ndots, 'z') == 0);
  CHECK(strchr("a\xE9", 0xE9) != 0);
  CHECK(wcsstr(L"CPU speed", L"speed") != 0 && *wcsstr(L"CPU speed", L"speed") == L's');
  CHECK(wcsstr(dots, L"") == dots && wcsstr(dots, L"b.d") == 0 && wcsstr(L"", L"a") == 0);
  CHECK(strstr(ndots, "b.c") == ndots + 2 && strstr(ndots, "") == ndots && strstr("ab", "abc") == 0);
  return 0;
}

static int Prints(void) {
  KVL_WCHAR w[8];
  char n[8];
  double infinity = 1e308;
  WPRINT(L"42|-7|+7| 7|4294967295", L"%d|%i|%+d|% d|%u", 42, -7, 7, 7, -1);
  WPRINT(L"  42|42  |00042|0042|  -0042|-0042", L"%4d|%-4d|%05d|%.4d|%7.4d|%05d", 42, 42, 42, 42, -42, -42);
  WPRINT(L"ff|FF|0xff|0XFF|377|0|", L"%x|%X|%#x|%#X|%o|%#x|%.0d", 255, 255, 255, 255, 255, 0, 0);
  WPRINT(L"   42|7  |", L"%*d|%-*d|", 5, 42, 3, 7);
  WPRINT(L"%|A|z|-5000000000|65535", L"%%|%c|%C|%lld|%hu", L'A', 'z', -5000000000LL, 0x1FFFF);
  /* In the wide print %s is wide text and %S narrow; %ls and %hs say which. */
  WPRINT(L"wide|narrow|wide|narrow", L"%s|%S|%ls|%hs", L"wide", "narrow", L"wide", "narrow");
  WPRINT(L"[  abc][ab   ][(null)]", L"[%5s][%-5.2s][%s]", L"abc", L"abc", (KVL_WCHAR*)0);
  WPRINT(L"0001ABCD", L"%p", (void*)0x1ABCD);
  /* Floating point: the system's exponent has three digits; a double after
   * one word goes to an aligned pair (r2 and r3, or the stack). */
  WPRINT(L"518.4 MHz", L"%.1f MHz", 518.4);
  WPRINT(L"1.500000|1.500000e+003|1.5E-007|0.0001|1e+010|3.14", L"%f|%e|%.1E|%g|%g|%.3g", 1.5, 1500.0, 1.5e-7,
         0.0001, 1e10, 3.14159);
  WPRINT(L"1 2.25|-0003.14|+3|  0.5|0.50 |1.", L"%d %.2f|%08.2f|%+.0f|%5.1f|%-5.2f|%#.0f", 1, 2.25, -3.14159,
         3.2, 0.5, 0.5, 1.0);
  WPRINT(L"1.#INF|-1.#INF", L"%f|%f", infinity * 10, -infinity * 10);
  NPRINT("narrow|wide|x|42", "%s|%S|%c|%d", "narrow", L"wide", 'x', 42);
  NPRINT("19.2|-0", "%.1f|%.0f", 19.2, -0.2);
  /* wsprintfW: the same conversions, without floating point, at most 1023 units. */
  {
    KVL_WCHAR big[1100];
    CHECK(wsprintfW(big, L"%s=%5d|%-4S|%lx|%hs|%c%%", L"speed", 518, "ab", 0xABCDEFul, "n", L'z') == 28);
    CHECK(wcscmp(big, L"speed=  518|ab  |abcdef|n|z%") == 0);
    CHECK(wsprintfW(big, L"%04X|%x|%d", 0xAB, 255, -1) == 10 && wcscmp(big, L"00AB|ff|-1") == 0);
    CHECK(wsprintfW(big, L"%1100d", 7) == 1023 && big[1022] == L' ' && big[1023] == 0);
  }
  /* Bounded: the terminator when there is room; count units exactly and no
   * terminator when the output fills the buffer; -1 when it does not fit. */
  Fill(w, 8);
  CHECK(_snwprintf(w, 8, L"%d", 1234) == 4 && wcscmp(w, L"1234") == 0);
  Fill(w, 8);
  CHECK(_snwprintf(w, 4, L"%d", 1234) == 4 && w[3] == L'4' && w[4] == L'#');
  Fill(w, 8);
  CHECK(_snwprintf(w, 3, L"%d", 1234) == -1 && w[2] == L'3' && w[3] == L'#');
  Fill(w, 8);
  CHECK(_snwprintf(w, 0, L"x") == -1 && w[0] == L'#' && _snwprintf(w, 0, L"") == 0 && w[0] == L'#');
  CHECK(_snwprintf(w, 8, L"%.1f", 518.4) == 5 && wcscmp(w, L"518.4") == 0);
  CHECK(_snprintf(n, 8, "%s", "1234567") == 7 && strcmp(n, "1234567") == 0);
  n[7] = '#';
  CHECK(_snprintf(n, 7, "%s", "1234567") == 7 && n[6] == '7' && n[7] == '#');
  CHECK(_snprintf(n, 2, "%d", 100) == -1 && n[0] == '1' && n[1] == '0');
  return 0;
}

static int Numbers(void) {
  static const KVL_WCHAR minus[] = L"  -42xyz";
  static const KVL_WCHAR blanks[] = L"  +";
  static const KVL_WCHAR hexOnly[] = L"0x";
  static const char octal[] = "08";
  static const char real[] = "  -518.4e-1x";
  KVL_WCHAR* wend = 0;
  char* end = 0;
  CHECK(wcstol(minus, &wend, 10) == -42 && wend == minus + 5);
  CHECK(wcstol(L"\t\n 12", 0, 10) == 12 && wcstol(L"+7", 0, 0) == 7);
  /* Out of range: the limit, the end after every digit. */
  CHECK(wcstol(L"2147483647", 0, 10) == LONG_MAX_ && wcstol(L"2147483648", &wend, 10) == LONG_MAX_ && *wend == 0);
  CHECK(wcstol(L"-2147483648", 0, 10) == LONG_MIN_ && wcstol(L"-99999999999", 0, 10) == LONG_MIN_);
  CHECK(wcstoul(L"4294967295", 0, 10) == 0xFFFFFFFFul && wcstoul(L"4294967296", 0, 10) == 0xFFFFFFFFul);
  CHECK(wcstoul(L"-1", 0, 10) == 0xFFFFFFFFul && strtoul("0xFFFFFFFF", 0, 16) == 0xFFFFFFFFul);
  /* Bases: 0 reads 0x as hexadecimal and a leading 0 as octal. */
  CHECK(wcstol(L"0x1F", 0, 0) == 31 && wcstol(L"017", 0, 0) == 15 && wcstol(L"17", 0, 0) == 17);
  CHECK(wcstol(L"777", 0, 8) == 511 && wcstol(L"0XfF", 0, 16) == 255 && wcstol(L"ff", 0, 16) == 255);
  CHECK(wcstol(L"z", 0, 36) == 35 && wcstol(L"12", 0, 2) == 1);
  CHECK(strtol(octal, &end, 0) == 0 && end == octal + 1);
  /* No digits: 0, the end at the start (also for 0x with no digit after it). */
  CHECK(wcstol(blanks, &wend, 10) == 0 && wend == blanks);
  CHECK(wcstol(hexOnly, &wend, 16) == 0 && wend == hexOnly);
  CHECK(wcstol(L"12", &wend, 1) == 0 && wcstol(L"12", 0, 37) == 0);
  CHECK(strtol("-0x10", 0, 16) == -16 && strtol("2147483648", 0, 10) == LONG_MAX_);
  CHECK(atoi("  12abc") == 12 && atoi("") == 0 && atoi("-x") == 0 && _wtoi(L"-3") == -3 && atol("+7") == 7);
  /* Doubles, correctly rounded; d and D are exponents too. */
  CHECK(strtod(real, &end) == -51.84 && end == real + 11);
  CHECK(wcstod(L"19.2", &wend) == 19.2 && *wend == 0 && wcstod(L".5", 0) == 0.5);
  CHECK(strtod("1e", &end) == 1.0 && *end == 'e' && strtod("2.5D2", 0) == 250.0);
  CHECK(strtod(".", &end) == 0.0 && *end == '.' && strtod("1e400", 0) > 1e308 && strtod("-1e-400", 0) == 0.0);
  CHECK(strtod("0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
               0) == 0.0);
  CHECK(strtod("4e-320", 0) > 0.0 && strtod("4e-320", 0) < 1e-319);
  CHECK(strtod("0.1", 0) + strtod("0.2", 0) == 0.1 + 0.2);
  return 0;
}

static int Ascending(const void* a, const void* b) {
  const int x = *(const int*)a, y = *(const int*)b;
  return x < y ? -1 : x > y;
}

struct Row {
  unsigned char Key;
  char Name[5];
};

static int ByKeyDescending(const void* a, const void* b) {
  return ((const struct Row*)b)->Key - ((const struct Row*)a)->Key;
}

static int Memory(void) {
  char bytes[8];
  int values[200];
  int few[5] = {5, 3, 9, 1, 3};
  struct Row rows[4] = {{2, "two"}, {9, "nine"}, {0, "zero"}, {5, "five"}};
  unsigned seed = 12345;
  int i;
  strcpy(bytes, "abcdef");
  CHECK(memmove(bytes + 1, bytes, 4) == bytes + 1 && strcmp(bytes, "aabcdf") == 0);
  CHECK(memmove(bytes, bytes + 2, 4) == bytes && strcmp(bytes, "bcdfdf") == 0);
  CHECK(memmove(bytes, bytes + 1, 0) == bytes && bytes[0] == 'b');
  CHECK(abs(-5) == 5 && abs(5) == 5 && abs(-2147483647 - 1) == -2147483647 - 1 && labs(-7L) == 7L);
  qsort(few, 5, sizeof few[0], Ascending);
  CHECK(few[0] == 1 && few[1] == 3 && few[2] == 3 && few[3] == 5 && few[4] == 9);
  qsort(few, 0, sizeof few[0], 0);
  qsort(few + 4, 1, sizeof few[0], 0);
  qsort(rows, 4, sizeof rows[0], ByKeyDescending);
  CHECK(strcmp(rows[0].Name, "nine") == 0 && strcmp(rows[1].Name, "five") == 0 && strcmp(rows[3].Name, "zero") == 0);
  for (i = 0; i < 200; ++i) {
    seed = seed * 1103515245u + 12345u;
    values[i] = (int)(seed >> 16) % 50 - 25;
  }
  qsort(values, 200, sizeof values[0], Ascending);
  for (i = 1; i < 200; ++i) CHECK(values[i - 1] <= values[i]);
  return 0;
}

/* Misuse: each is the program's fault, caught by the emulated system. */
static int Misuse(int which, const char* unterminated) {
  KVL_WCHAR w[4];
  char n[4];
  switch (which) {
    case 1: return (int)wcslen((const KVL_WCHAR*)0x4);
    case 2: return (int)strlen(unterminated);
    case 3: return swprintf((KVL_WCHAR*)0, L"x");
    case 4: return (int)wcstol(L"1", (KVL_WCHAR**)0x8, 10);
    case 5: return wcsncpy(w, L"a", 0x7FFFFFFF) != 0;
    case 6: return swprintf(w, L"%s", (const KVL_WCHAR*)0x10);
    case 7: return memmove(n, n + 1, 0xFFFFFFF0u) != 0;
    case 8: return strcmp(unterminated, unterminated);
    case 9: return _snwprintf(w, 0xFFFFFFFFu, L"%2000000000d", 1);
    case 10: {
      /* More values than the stack holds: the print reads past its end. */
      KVL_WCHAR* many = (KVL_WCHAR*)malloc(2 * 20000 + 2);
      int i;
      for (i = 0; i < 20000; i += 2) {
        many[i] = L'%';
        many[i + 1] = L'c';
      }
      many[20000] = 0;
      return swprintf(w, many);
    }
    case 11: return swprintf(w, L"%n", &which);
    default: return -1;
  }
}

int WinMain(void* instance, void* previous, KVL_WCHAR* commandLine, int show) {
  KVL_WCHAR* rest = 0;
  int which, failed;
  (void)instance;
  (void)previous;
  (void)show;
  which = (int)wcstol(commandLine, &rest, 10);
  if (which != 0) return Misuse(which, (const char*)wcstoul(rest, 0, 0));
  if ((failed = Texts()) != 0 || (failed = Prints()) != 0 || (failed = Numbers()) != 0 || (failed = Memory()) != 0)
    return failed;
  return 0;
}
