// kvl-tracegen NAME: prints a load trace (tools/korvel/LoadTrace.h) of a kind
// of phone use, the same one every time: each kind has its own seed and its
// own pseudo-random generator (SplitMix64, integers only), so the bytes do
// not depend on the compiler or the standard library.
//
//   idle-wakeups  10 min in a pocket: short wake-ups every few seconds, now
//                 and then a longer synchronisation
//   web           10 min of browsing: page loads (bursts, often more than
//                 the fastest speed serves), reading with scrolling
//   video         5 min of 30 frame/s playback: a decode burst per frame,
//                 heavier key frames once a second
//   game          5 min of a 25 frame/s game: scenes of different weight, a
//                 menu now and then
//   day           24 h: a night in the pocket, then sessions of the kinds
//                 above between idle stretches
//
// The benchmark's traces, made for it and not for the governor's design.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A whole number from low to high, both included.
  uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
  bool OneIn(uint64_t n) { return Next() % n == 0; }

 private:
  uint64_t state_;
};

// Writes the steps: a demand from a time on, merged when it does not change.
class Trace {
 public:
  explicit Trace(Random& random) : random_(random) {}
  Random& R() { return random_; }
  uint64_t Now() const { return now_; }
  // `mhz` from now for `ms` milliseconds.
  void Hold(uint64_t mhz, uint64_t ms) {
    if (ms == 0) return;
    if (!started_ || mhz != last_) {
      std::printf("%llu.%03llu %llu\n", static_cast<unsigned long long>(now_ / 1000),
                  static_cast<unsigned long long>(now_ % 1000), static_cast<unsigned long long>(mhz));
      last_ = mhz;
      started_ = true;
    }
    now_ += ms;
  }
  void End() { Hold(0, 1); }

 private:
  Random& random_;
  uint64_t now_ = 0, last_ = 0;
  bool started_ = false;
};

void IdleWakeups(Trace& t, uint64_t ms) {
  const uint64_t end = t.Now() + ms;
  Random& r = t.R();
  while (t.Now() < end) {
    t.Hold(0, std::min<uint64_t>(r.Between(2000, 40000), end - t.Now()));
    if (t.Now() >= end) break;
    if (r.OneIn(8)) {  // a synchronisation: 0.5 to 3 s of varying work
      for (uint64_t left = r.Between(5, 30); left > 0; --left) t.Hold(r.Between(150, 600), 100);
    } else {
      t.Hold(r.Between(150, 450), r.Between(20, 150));
    }
  }
}

void Web(Trace& t, uint64_t ms) {
  const uint64_t end = t.Now() + ms;
  Random& r = t.R();
  while (t.Now() < end) {
    // A page load: pieces of parsing, layout and images.
    for (uint64_t left = r.Between(1500, 5000); left > 0;) {
      const uint64_t piece = std::min(left, r.Between(50, 200));
      t.Hold(r.Between(400, 1600), piece);
      left -= piece;
    }
    // Reading: a little background work, scrolls now and then.
    const uint64_t background = r.Between(10, 40);
    for (uint64_t left = r.Between(4000, 30000); left > 0;) {
      const uint64_t quiet = std::min(left, r.Between(500, 4000));
      t.Hold(background, quiet);
      left -= quiet;
      const uint64_t scroll = std::min(left, r.Between(100, 600));
      t.Hold(r.Between(250, 700), scroll);
      left -= scroll;
    }
  }
}

// Frames at `fps`, each a burst of `burstMHz` for a share of the frame, then `restMHz`.
template <typename Frame>
void Frames(Trace& t, uint64_t ms, uint64_t fps, Frame frame) {
  const uint64_t start = t.Now();
  for (uint64_t k = 0;; ++k) {
    const uint64_t at = start + k * 1000 / fps, next = start + (k + 1) * 1000 / fps;
    if (at >= start + ms) break;
    uint64_t burstMHz = 0, percent = 0, restMHz = 0;
    frame(k, burstMHz, percent, restMHz);
    const uint64_t length = next - at, burst = length * percent / 100;
    t.Hold(burstMHz, burst);
    t.Hold(restMHz, length - burst);
  }
}

void Video(Trace& t, uint64_t ms) {
  Random& r = t.R();
  const uint64_t base = r.Between(380, 480);  // the clip's decoding work
  Frames(t, ms, 30, [&](uint64_t k, uint64_t& burst, uint64_t& percent, uint64_t& rest) {
    const bool key = k % 30 == 0;
    burst = key ? r.Between(700, 900) : base * r.Between(80, 120) / 100;
    percent = key ? 70 : r.Between(45, 65);
    rest = 40;  // audio and presentation
  });
}

void Game(Trace& t, uint64_t ms) {
  Random& r = t.R();
  uint64_t sceneLeft = 0, weight = 100;
  bool menu = false;
  Frames(t, ms, 25, [&](uint64_t, uint64_t& burst, uint64_t& percent, uint64_t& rest) {
    if (sceneLeft == 0) {
      sceneLeft = r.Between(125, 500);  // 5 to 20 s
      menu = r.OneIn(10);
      weight = r.Between(60, 110);
    }
    --sceneLeft;
    if (menu) {
      burst = 200, percent = 100, rest = 200;
      return;
    }
    burst = r.Between(900, 1300) * weight / 100;
    percent = r.Between(60, 90);
    rest = 100;
  });
}

constexpr uint64_t kMinute = 60000;

void Day(Trace& t) {
  Random& r = t.R();
  IdleWakeups(t, 7 * 60 * kMinute);
  while (t.Now() < 23 * 60 * kMinute) {
    IdleWakeups(t, r.Between(5, 45) * kMinute);
    const uint64_t minutes = r.Between(2, 15), kind = r.Between(1, 100);
    if (kind <= 40) Web(t, minutes * kMinute);
    else if (kind <= 65) Video(t, minutes * kMinute);
    else if (kind <= 80) Game(t, minutes * kMinute);
    else Web(t, kMinute);  // a quick look
  }
  IdleWakeups(t, 24 * 60 * kMinute - t.Now());
}

struct Kind {
  const char* Name;
  uint64_t Seed;
  void (*Make)(Trace&);
  const char* About;
};

const Kind kKinds[] = {
    {"idle-wakeups", 101, [](Trace& t) { IdleWakeups(t, 10 * kMinute); }, "10 min idle with wake-ups"},
    {"web", 202, [](Trace& t) { Web(t, 10 * kMinute); }, "10 min of web browsing"},
    {"video", 303, [](Trace& t) { Video(t, 5 * kMinute); }, "5 min of video playback at 30 frame/s"},
    {"game", 404, [](Trace& t) { Game(t, 5 * kMinute); }, "5 min of a game at 25 frame/s"},
    {"day", 505, Day, "a mixed day of 24 h"},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc == 2 ? argv[1] : "";
  for (const Kind& k : kKinds) {
    if (name != k.Name) continue;
    std::printf("# %s (kvl-tracegen %s, seed %llu)\n", k.About, k.Name, static_cast<unsigned long long>(k.Seed));
    Random random(k.Seed);
    Trace trace(random);
    k.Make(trace);
    trace.End();
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: kvl-tracegen NAME, NAME one of:");
  for (const Kind& k : kKinds) std::fprintf(stderr, " %s", k.Name);
  std::fprintf(stderr, "\n");
  return 2;
}
