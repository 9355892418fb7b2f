// C++ as a phone developer writes it: static objects constructed before
// WinMain in their order and destroyed after it in the reverse order, a
// class with a virtual function through new and delete, a function-local
// static, floating point, and L"..." text as the system's wide text. Each
// step shows a box, so the order is in the run's boxes; the exit code is
// the number of the first check that failed, or 0.
#include "KorvelPhone.h"

namespace {

int step = 0;

void Show(const wchar_t* text) { MessageBoxW(nullptr, text, L"cxx", KVL_MB_OK); }

struct Announced {
  const wchar_t* Destroyed;
  int ConstructedAt;
  Announced(const wchar_t* constructed, const wchar_t* destroyed) : Destroyed(destroyed), ConstructedAt(++step) {
    Show(constructed);
  }
  ~Announced() { Show(Destroyed); }
};

Announced first(L"constructed first", L"destroyed first");
Announced second(L"constructed second", L"destroyed second");

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double Megahertz(int multiplier) const = 0;
};

class LabClock : public Clock {
 public:
  explicit LabClock(double crystal) : crystal_(crystal) {}
  double Megahertz(int multiplier) const override { return crystal_ * multiplier; }

 private:
  double crystal_;
};

int Counted() {
  static int calls = 0;
  return ++calls;
}

}  // namespace

int WinMain(void*, void*, KVL_WCHAR*, int) {
  if (first.ConstructedAt != 1 || second.ConstructedAt != 2) return 1;
  Clock* clock = new LabClock(19.2);
  const double mhz = clock->Megahertz(21);  // 403.2
  delete clock;
  const int tenths = static_cast<int>(mhz * 10.0 + 0.5);
  if (tenths != 4032) return 2;
  KVL_WCHAR text[64];
  wsprintfW(text, L"%d.%d MHz", tenths / 10, tenths % 10);
  Show(text);
  int* values = new int[4]{3, 1, 4, 1};
  const int sum = values[0] + values[1] + values[2] + values[3];
  delete[] values;
  if (sum != 9) return 3;
  if (Counted() != 1 || Counted() != 2) return 4;
  const float ratio = 2.0f / 3.0f;
  if (!(ratio > 0.666f && ratio < 0.667f)) return 5;
  return 0;
}
