// The phone build's division routines (src/platform/wince/Division.h),
// compiled for the host, against the host's / and %: edge cases of each width
// and signedness, then a sweep of dividends and divisors of every magnitude.
// The expected values come from a type twice as wide, where the most
// negative value divided by -1 is defined; the routines give it modulo 2^N.
// Then the run-time ABI's entry points as the kit ships them, compiled for
// ARM, on the emulated core: every result register of each.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "Emulator.h"
#include "platform/sim/SimPhone.h"
#include "platform/wince/Division.h"

namespace {

__extension__ using Wide = __int128;
__extension__ using UnsignedWide = unsigned __int128;

template <typename T>
T Truncated(Wide value) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<UnsignedWide>(value)));
}

// The routine under test for each type.
uint32_t Divide(uint32_t n, uint32_t d, uint32_t* r) { return DivideU32(n, d, r); }
int32_t Divide(int32_t n, int32_t d, int32_t* r) { return DivideS32(n, d, r); }
uint64_t Divide(uint64_t n, uint64_t d, uint64_t* r) { return DivideU64(n, d, r); }
int64_t Divide(int64_t n, int64_t d, int64_t* r) { return DivideS64(n, d, r); }

template <typename T>
void ExpectAsTheOperators(T n, T d) {
  T rest = 0;
  const T quotient = Divide(n, d, &rest);
  EXPECT_EQ(quotient, Truncated<T>(Wide{n} / Wide{d})) << n << " / " << d;
  EXPECT_EQ(rest, Truncated<T>(Wide{n} % Wide{d})) << n << " % " << d;
  EXPECT_EQ(Divide(n, d, static_cast<T*>(nullptr)), quotient) << n << " / " << d << " without the remainder";
}

// Values near the edges of T: 0, ±1, ±2, powers of two and their
// neighbours, the type's extremes, and a few ordinary numbers.
template <typename T>
std::vector<T> EdgeValues() {
  std::vector<T> values = {0, 1, 2, 3, 7, 10, 100, 1000, 19200, 0x7FFF, 0xFFFF, 0x12345};
  for (int bit = 2; bit < std::numeric_limits<T>::digits; ++bit) {
    const T power = static_cast<T>(T{1} << bit);
    values.insert(values.end(), {static_cast<T>(power - 1), power, static_cast<T>(power + 1)});
  }
  values.push_back(std::numeric_limits<T>::max());
  values.push_back(static_cast<T>(std::numeric_limits<T>::max() - 1));
  if constexpr (std::is_signed_v<T>) {
    const size_t positive = values.size();
    for (size_t i = 1; i < positive; ++i) values.push_back(static_cast<T>(-values[i]));
    values.push_back(std::numeric_limits<T>::min());
    values.push_back(static_cast<T>(std::numeric_limits<T>::min() + 1));
  }
  return values;
}

template <typename T>
void CheckEveryPairOfEdgeValues() {
  const std::vector<T> values = EdgeValues<T>();
  for (const T n : values) {
    for (const T d : values) {
      if (d != 0) ExpectAsTheOperators(n, d);
    }
  }
}

// Random dividends and divisors of random bit lengths, so that every
// quotient length turns up.
template <typename T>
void CheckRandomPairs() {
  std::mt19937_64 random(20261224);
  const int bits = std::numeric_limits<std::make_unsigned_t<T>>::digits;
  const auto draw = [&] {
    const int length = static_cast<int>(random() % static_cast<uint64_t>(bits)) + 1;
    const uint64_t mask = length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
    return static_cast<T>(random() & mask);
  };
  for (int i = 0; i < 20000; ++i) {
    const T n = draw(), d = draw();
    if (d != 0) ExpectAsTheOperators(n, d);
  }
}

TEST(Division, EdgeCasesAsTheOperators) {
  CheckEveryPairOfEdgeValues<uint32_t>();
  CheckEveryPairOfEdgeValues<int32_t>();
  CheckEveryPairOfEdgeValues<uint64_t>();
  CheckEveryPairOfEdgeValues<int64_t>();
}

TEST(Division, RandomOperandsAsTheOperators) {
  CheckRandomPairs<uint32_t>();
  CheckRandomPairs<int32_t>();
  CheckRandomPairs<uint64_t>();
  CheckRandomPairs<int64_t>();
}

TEST(Division, MostNegativeByMinusOneWraps) {
  int32_t r32 = 1;
  EXPECT_EQ(DivideS32(INT32_MIN, -1, &r32), INT32_MIN);
  EXPECT_EQ(r32, 0);
  int64_t r64 = 1;
  EXPECT_EQ(DivideS64(INT64_MIN, -1, &r64), INT64_MIN);
  EXPECT_EQ(r64, 0);
}

// Saturated quotients, the dividend as the remainder.
TEST(Division, ByZeroSaturates) {
  struct Signed {
    int64_t Dividend, Quotient32, Quotient64;
  };
  for (const Signed& c : {Signed{0, 0, 0}, Signed{5, INT32_MAX, INT64_MAX}, Signed{-5, INT32_MIN, INT64_MIN},
                          Signed{INT32_MIN, INT32_MIN, INT64_MIN}}) {
    int32_t r32 = 0;
    EXPECT_EQ(DivideS32(static_cast<int32_t>(c.Dividend), 0, &r32), c.Quotient32) << c.Dividend;
    EXPECT_EQ(r32, c.Dividend);
    int64_t r64 = 0;
    EXPECT_EQ(DivideS64(c.Dividend, 0, &r64), c.Quotient64) << c.Dividend;
    EXPECT_EQ(r64, c.Dividend);
  }
  for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFF}, ~uint64_t{0}}) {
    uint32_t r32 = 1;
    EXPECT_EQ(DivideU32(static_cast<uint32_t>(n), 0, &r32), n == 0 ? 0u : ~0u) << n;
    EXPECT_EQ(r32, static_cast<uint32_t>(n));
    uint64_t r64 = 1;
    EXPECT_EQ(DivideU64(n, 0, &r64), n == 0 ? 0u : ~uint64_t{0}) << n;
    EXPECT_EQ(r64, n);
  }
}

// --- On the emulated core ------------------------------------------------------------

// What a routine gives for n / d: the quotient and the remainder as the
// operators give them in a wider type, truncated to T; by zero, the saturated
// quotient and the dividend as the remainder.
template <typename T>
std::array<T, 2> Expected(T n, T d) {
  if (d == 0) {
    if constexpr (std::is_signed_v<T>) {
      return {n > 0 ? std::numeric_limits<T>::max() : n < 0 ? std::numeric_limits<T>::min() : T{0}, n};
    } else {
      return {n == 0 ? T{0} : std::numeric_limits<T>::max(), n};
    }
  }
  return {Truncated<T>(Wide{n} / Wide{d}), Truncated<T>(Wide{n} % Wide{d})};
}

// DivisionCalls.dll: each export loads r0-r3 from memory, calls its routine
// and stores r0-r3 back.
class EmulatedDivision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::Reset();
    dll_ = korvel::emu::Dll::LoadFile(KORVEL_DIVISION_DLL);
  }
  static void TearDownTestSuite() { dll_.reset(); }

  // r0-r3 after `routine` was called with r0-r3 = `operands`.
  static std::array<uint32_t, 4> Registers(const char* routine, const std::array<uint32_t, 4>& operands) {
    const uint32_t in = dll_->ScratchAddress(0), out = dll_->ScratchAddress(16);
    const std::array<uint32_t, 4> poison = {0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5, 0xA5A5A5A5};
    dll_->WriteMemory(in, operands.data(), sizeof operands);
    dll_->WriteMemory(out, poison.data(), sizeof poison);
    const korvel::emu::CallResult r = dll_->Call(routine, {in, out});
    EXPECT_TRUE(r.Ok) << routine << (r.Faults.empty() ? "" : ": " + r.Faults.front());
    std::array<uint32_t, 4> registers{};
    const std::vector<uint8_t> bytes = dll_->ReadMemory(out, sizeof registers);
    std::memcpy(registers.data(), bytes.data(), sizeof registers);
    return registers;
  }

  // The 32-bit routines: the quotient in r0 (both), the remainder in r1 (divmod).
  template <typename T>
  static void Check32(const char* div, const char* divmod, T n, T d) {
    const auto [quotient, remainder] = Expected(n, d);
    const std::array<uint32_t, 4> operands = {static_cast<uint32_t>(n), static_cast<uint32_t>(d), 0x5EED0002, 0x5EED0003};
    EXPECT_EQ(Registers(div, operands)[0], static_cast<uint32_t>(quotient)) << div << " " << n << " / " << d;
    const std::array<uint32_t, 4> both = Registers(divmod, operands);
    EXPECT_EQ(both[0], static_cast<uint32_t>(quotient)) << divmod << " " << n << " / " << d;
    EXPECT_EQ(both[1], static_cast<uint32_t>(remainder)) << divmod << " " << n << " % " << d;
  }

  // The 64-bit routines: the dividend in r0:r1, the divisor in r2:r3; the
  // quotient back in r0:r1, the remainder in r2:r3 (low word first).
  template <typename T>
  static void Check64(const char* divmod, T n, T d) {
    const auto [quotient, remainder] = Expected(n, d);
    const auto un = static_cast<uint64_t>(n), ud = static_cast<uint64_t>(d);
    const std::array<uint32_t, 4> r = Registers(
        divmod, {static_cast<uint32_t>(un), static_cast<uint32_t>(un >> 32), static_cast<uint32_t>(ud),
                 static_cast<uint32_t>(ud >> 32)});
    const auto q = static_cast<uint64_t>(quotient), m = static_cast<uint64_t>(remainder);
    const std::array<uint32_t, 4> expected = {static_cast<uint32_t>(q), static_cast<uint32_t>(q >> 32),
                                              static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32)};
    EXPECT_EQ(r, expected) << divmod << " " << n << " / " << d << ": r0-r3";
  }

  static std::unique_ptr<korvel::emu::Dll> dll_;
};

std::unique_ptr<korvel::emu::Dll> EmulatedDivision::dll_;

// Every pair of edge values, division by zero and the most negative value by
// -1 among them.
TEST_F(EmulatedDivision, EdgePairsInEveryResultRegister) {
  for (const int32_t n : EdgeValues<int32_t>()) {
    for (const int32_t d : EdgeValues<int32_t>()) Check32("CallIdiv", "CallIdivmod", n, d);
  }
  for (const uint32_t n : EdgeValues<uint32_t>()) {
    for (const uint32_t d : EdgeValues<uint32_t>()) Check32("CallUidiv", "CallUidivmod", n, d);
  }
  for (const int64_t n : EdgeValues<int64_t>()) {
    for (const int64_t d : EdgeValues<int64_t>()) Check64("CallLdivmod", n, d);
  }
  for (const uint64_t n : EdgeValues<uint64_t>()) {
    for (const uint64_t d : EdgeValues<uint64_t>()) Check64("CallUldivmod", n, d);
  }
}

// Random operands of random bit lengths, so that every quotient and
// remainder length turns up in each register.
TEST_F(EmulatedDivision, RandomOperandsInEveryResultRegister) {
  std::mt19937_64 random(20270104);
  const auto draw = [&] {
    const int length = static_cast<int>(random() % 64) + 1;
    return random() & (length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1);
  };
  for (int i = 0; i < 5000; ++i) {
    const uint64_t n = draw(), d = draw();
    Check32("CallIdiv", "CallIdivmod", static_cast<int32_t>(n), static_cast<int32_t>(d));
    Check32("CallUidiv", "CallUidivmod", static_cast<uint32_t>(n), static_cast<uint32_t>(d));
    Check64("CallLdivmod", static_cast<int64_t>(n), static_cast<int64_t>(d));
    Check64("CallUldivmod", n, d);
  }
}

}  // namespace
