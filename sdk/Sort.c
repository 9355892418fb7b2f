/* qsort for phone programs, built into each program that calls it (the
 * comparison is the program's own function). A heap sort: n log n
 * comparisons at most, whatever the order, no recursion and no memory but
 * the stack's few words; not stable, as qsort need not be. */
#include <stddef.h>

void qsort(void* base, size_t count, size_t size, int (*compare)(const void* a, const void* b));

static void Swap(unsigned char* a, unsigned char* b, size_t size) {
  size_t i;
  for (i = 0; i < size; ++i) {
    unsigned char t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

/* Moves element `root` down the heap of the first `count` elements until
 * each parent compares no less than its children. */
static void SiftDown(unsigned char* base, size_t root, size_t count, size_t size,
                     int (*compare)(const void*, const void*)) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && compare(base + child * size, base + (child + 1) * size) < 0) ++child;
    if (compare(base + root * size, base + child * size) >= 0) return;
    Swap(base + root * size, base + child * size, size);
    root = child;
  }
}

void qsort(void* base, size_t count, size_t size, int (*compare)(const void* a, const void* b)) {
  unsigned char* bytes = (unsigned char*)base;
  size_t i;
  if (count < 2 || size == 0) return;
  for (i = count / 2; i > 0; --i) SiftDown(bytes, i - 1, count, size, compare);
  for (i = count - 1; i > 0; --i) {
    Swap(bytes, bytes + i * size, size);
    SiftDown(bytes, 0, i, size, compare);
  }
}
