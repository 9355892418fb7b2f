// The kit's soft-float routines, run as ARM code on the emulated core, against
// this machine's hardware floating point: every operation on edge values
// (zeros, subnormals, the extremes, infinities, NaNs, rounding boundaries)
// in all pairs, and on random operands, bit for bit (any NaN for a NaN).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "Emulator.h"
#include "SoftFloatOps.h"

namespace korvel::emu {
namespace {

double D(uint64_t bits) { return std::bit_cast<double>(bits); }
float F(uint64_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
template <typename T>
T Value(uint64_t bits) {
  if constexpr (std::is_same_v<T, double>) return D(bits);
  return F(bits);
}

// An integer conversion's result, where C defines it: within the integer's
// range (truncated toward zero), not of a NaN.
template <typename Int, typename T>
std::optional<uint64_t> Converted(T v) {
  const long double low = static_cast<long double>(std::numeric_limits<Int>::min()) - 1;
  const long double high = static_cast<long double>(std::numeric_limits<Int>::max()) + 1;
  if (std::isnan(v) || static_cast<long double>(v) <= low || static_cast<long double>(v) >= high) return std::nullopt;
  return static_cast<uint64_t>(static_cast<std::make_unsigned_t<Int>>(static_cast<Int>(v)));
}

// What one kind of operation on T gives on this machine; nullopt where the C
// result is undefined.
template <typename T>
std::optional<uint64_t> Reference(int kind, uint64_t x, uint64_t y) {
  const T a = Value<T>(x), b = Value<T>(y);
  switch (kind) {
    case kSfAdd: return Bits(a + b);
    case kSfSub: return Bits(a - b);
    case kSfMul: return Bits(a * b);
    case kSfDiv: return Bits(a / b);
    case kSfNeg: return Bits(-a);
    case kSfCmpEq: return a == b;
    case kSfCmpLt: return a < b;
    case kSfCmpLe: return a <= b;
    case kSfCmpGe: return a >= b;
    case kSfCmpGt: return a > b;
    case kSfCmpUn: return std::isunordered(a, b) ? 1u : 0u;
    case kSfToInt: return Converted<int32_t>(a);
    case kSfToUnsigned: return Converted<uint32_t>(a);
    case kSfToLong: return Converted<int64_t>(a);
    case kSfToUnsignedLong: return Converted<uint64_t>(a);
    case kSfFromInt: return Bits(static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(x))));
    case kSfFromUnsigned: return Bits(static_cast<T>(static_cast<uint32_t>(x)));
    case kSfFromLong: return Bits(static_cast<T>(static_cast<int64_t>(x)));
    case kSfFromUnsignedLong: return Bits(static_cast<T>(x));
    default: return std::nullopt;
  }
}

std::optional<uint64_t> Reference(int op, uint64_t x, uint64_t y) {
  if (op == kSfF2D) return Bits(static_cast<double>(F(x)));
  if (op == kSfD2F) return Bits(static_cast<float>(D(x)));
  if (op >= kSfFloat) return Reference<float>(op - kSfFloat, x, y);
  return Reference<double>(op - kSfDouble, x, y);
}

int KindOf(int op) { return op >= kSfFloat ? op - kSfFloat : op - kSfDouble; }
bool OnFloat(int op) { return op == kSfF2D || (op >= kSfFloat && op < kSfF2D); }
bool TakesInteger(int op) { return op < kSfF2D && KindOf(op) >= kSfFromInt; }
bool Arithmetic(int op) { return op < kSfF2D && KindOf(op) <= kSfDiv; }

// Whether the result is a value of a floating-point type.
bool ResultIsDouble(int op) {
  return op == kSfF2D || (op < kSfFloat && (KindOf(op) <= kSfNeg || KindOf(op) >= kSfFromInt));
}
bool ResultIsFloat(int op) {
  return op == kSfD2F || (op >= kSfFloat && op < kSfF2D && (KindOf(op) <= kSfNeg || KindOf(op) >= kSfFromInt));
}

bool Same(int op, uint64_t want, uint64_t got) {
  if (ResultIsDouble(op) && std::isnan(D(want))) return std::isnan(D(got));
  if (ResultIsFloat(op)) {
    if (got >> 32 != 0) return false;
    if (std::isnan(F(want))) return std::isnan(F(got));
  }
  return want == got;
}

// The edge values of a double and of a float, as operand bit patterns.
std::vector<uint64_t> DoubleEdges() {
  const double values[] = {0.0, 1.0, 1.5, 2.0, 3.0, 0.1, 1e300, 1e-300, 2147483647.0, 2147483647.5, -2147483648.0,
                           -2147483648.5, 4294967295.5, 9007199254740993.0, 18446744073709549568.0,
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::signaling_NaN(),
                           std::numeric_limits<double>::epsilon()};
  std::vector<uint64_t> edges;
  for (double v : values) {
    for (double s : {v, -v}) {
      edges.push_back(Bits(s));
      edges.push_back(Bits(std::nextafter(s, 0.0)));  // just inside: the rounding boundaries
    }
  }
  edges.push_back(0x000FFFFFFFFFFFFFull);  // the largest subnormal
  edges.push_back(0x3FF0000000000001ull);  // 1 + one unit in the last place
  return edges;
}

std::vector<uint64_t> FloatEdges() {
  const float values[] = {0.0f, 1.0f, 1.5f, 3.0f, 0.1f, 1e30f, 1e-30f, 2147483520.0f, 16777217.0f,
                          std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::signaling_NaN(),
                          std::numeric_limits<float>::epsilon()};
  std::vector<uint64_t> edges;
  for (float v : values) {
    for (float s : {v, -v}) {
      edges.push_back(Bits(s));
      edges.push_back(Bits(std::nextafter(s, 0.0f)));
    }
  }
  edges.push_back(0x007FFFFF);
  return edges;
}

std::vector<uint64_t> IntegerEdges() {
  return {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x00FFFFFF, 0x01000001, 0x0020000000000001ull,
          0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x0000000100000001ull,
          0xFFFFFFFF80000000ull, 0x7FFFFFFFFFFFFE00ull, 0x7FFFFFFFFFFFFDFFull};
}


class SoftFloat : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    exe_ = Exe::LoadFile(std::string(KORVEL_TEST_PROGRAMS_DIR) + "/SoftFloat.exe").release();
    entry_ = exe_->Executable().EntryPoint();
    const CallResult r = exe_->TheProcess().Call(entry_, {kSfBuffers, 0}, 1000);
    ASSERT_TRUE(r.Ok) << (r.Faults.empty() ? "" : r.Faults[0]);
    buffers_ = r.Value;
  }
  static void TearDownTestSuite() {
    delete exe_;
    exe_ = nullptr;
  }

  // Runs the operation on the emulated core over pairs of operands; returns
  // how many disagree with this machine, printing the first few.
  static size_t Mismatches(int op, const std::vector<uint64_t>& xs, const std::vector<uint64_t>& ys) {
    size_t bad = 0;
    Process& process = exe_->TheProcess();
    for (size_t at = 0; at < xs.size(); at += SOFT_FLOAT_BATCH) {
      const size_t n = std::min<size_t>(SOFT_FLOAT_BATCH, xs.size() - at);
      process.WriteMemory(buffers_, xs.data() + at, n * 8);
      process.WriteMemory(buffers_ + 8 * SOFT_FLOAT_BATCH, ys.data() + at, n * 8);
      const CallResult r = process.Call(entry_, {static_cast<uint32_t>(op), static_cast<uint32_t>(n)}, 2'000'000'000);
      if (!r.Ok || r.Value != n) {
        ADD_FAILURE() << "op " << op << ": the harness did not run" << (r.Faults.empty() ? "" : ": " + r.Faults[0]);
        return xs.size();
      }
      const std::vector<uint8_t> out = process.ReadMemory(buffers_ + 16 * SOFT_FLOAT_BATCH, n * 8);
      for (size_t i = 0; i < n; ++i) {
        uint64_t got = 0;
        std::memcpy(&got, out.data() + 8 * i, 8);
        const std::optional<uint64_t> want = Reference(op, xs[at + i], ys[at + i]);
        if (!want || Same(op, *want, got)) continue;
        if (++bad <= 5) {
          ADD_FAILURE() << "op " << op << " on " << std::hex << xs[at + i] << ", " << ys[at + i] << ": got " << got
                        << ", want " << *want;
        }
      }
    }
    return bad;
  }

  static std::vector<uint64_t> Edges(int op) {
    if (TakesInteger(op)) return IntegerEdges();
    return OnFloat(op) ? FloatEdges() : DoubleEdges();
  }

  static Exe* exe_;
  static uint32_t entry_;
  static uint32_t buffers_;
};

Exe* SoftFloat::exe_ = nullptr;
uint32_t SoftFloat::entry_ = 0;
uint32_t SoftFloat::buffers_ = 0;

TEST_F(SoftFloat, EveryOperationOnEveryPairOfEdgeValues) {
  for (int op = kSfDouble; op < kSfOpCount; ++op) {
    const std::vector<uint64_t> edges = Edges(op);
    std::vector<uint64_t> xs, ys;
    for (uint64_t x : edges) {
      for (uint64_t y : edges) {
        xs.push_back(x);
        ys.push_back(y);
      }
    }
    EXPECT_EQ(Mismatches(op, xs, ys), 0u) << "op " << op;
  }
}

// Random operands: half of them any bit pattern, half of them with exponents
// near each other, where sums cancel and products and quotients round.
TEST_F(SoftFloat, RandomOperands) {
  std::mt19937_64 random(20270104);
  size_t total = 0;
  for (int op = kSfDouble; op < kSfOpCount; ++op) {
    const size_t count = Arithmetic(op) ? 250'000 : 40'000;
    std::vector<uint64_t> xs(count), ys(count);
    for (size_t i = 0; i < count; ++i) {
      uint64_t x = random(), y = random();
      if (i % 2 == 1 && !TakesInteger(op)) {
        if (OnFloat(op)) {
          const uint64_t exponent = 100 + random() % 50;
          x = (x & 0x807FFFFF) | (exponent << 23);
          y = (y & 0x807FFFFF) | ((exponent + random() % 9 - 4) << 23);
        } else {
          const uint64_t exponent = 1000 + random() % 50;
          x = (x & 0x800FFFFFFFFFFFFFull) | (exponent << 52);
          y = (y & 0x800FFFFFFFFFFFFFull) | ((exponent + random() % 9 - 4) << 52);
        }
      }
      if (OnFloat(op)) {
        x &= 0xFFFFFFFF;
        y &= 0xFFFFFFFF;
      }
      xs[i] = x;
      ys[i] = y;
    }
    EXPECT_EQ(Mismatches(op, xs, ys), 0u) << "op " << op;
    total += count;
  }
  EXPECT_GT(total, 2'000'000u);
}

}  // namespace
}  // namespace korvel::emu
