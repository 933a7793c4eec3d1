// The per-slot storage: slot numbering and the folding of slot values.
#include "metrics/cells.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/workers.h"

namespace metrics {

// The count is worked out once, on the first call, so the tables sized by it and the slot numbers
// agree.
std::size_t SlotCount() {
  static const std::size_t count = [] {
    unsigned n = std::thread::hardware_concurrency();
    // With 8 processors this gives 9 slots, 0 to 7 for workers and 8 shared; an unknown count of 0
    // still gives 2.
    return static_cast<std::size_t>(n == 0 ? 1 : n) + 1;
  }();
  return count;
}

std::size_t CurrentSlot() {
  const std::size_t worker = Workers::CurrentIndex();
  const std::size_t fallback = SlotCount() - 1;
  // Any index at or past the last slot falls back to it, so the result can always index the cells.
  return worker < fallback ? worker : fallback;
}

SlotValue::SlotValue() : cells_(std::make_unique<Cell[]>(SlotCount())) {}

int64_t SlotValue::Sum() const {
  int64_t sum = 0;
  for (std::size_t i = 0; i < SlotCount(); ++i) sum += cells_[i].v.load(std::memory_order_relaxed);
  return sum;
}

int64_t SlotValue::Max() const {
  // Starting from 0 means that negative slot values read as 0.
  int64_t max = 0;
  for (std::size_t i = 0; i < SlotCount(); ++i) max = std::max(max, cells_[i].v.load(std::memory_order_relaxed));
  return max;
}

void HistogramCell::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // Finds the first bound not below the duration: 3 ms gives index 3 (0.005), while 12 s passes
  // every bound and gives 14, the +Inf bucket.
  const std::size_t bucket =
      std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds) - kDurationBuckets.begin();
  buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing here, as the cast would otherwise turn it into a huge
  // unsigned sum.
  sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
}

}  // namespace metrics
