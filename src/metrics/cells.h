// The storage behind every metric: one cache-line-separated slot per request worker plus one
// shared fallback slot, summed only when scraped. Every write is a relaxed atomic read-modify-write,
// so a slot that several threads share (the fallback, or a second Workers set such as the admin
// listener's) stays exact; a worker's own slot is simply never contended.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The slots: one per logical processor (the request workers, by their index) and a last one
// shared by every other thread. Fixed for the process.
std::size_t SlotCount();
// The calling thread's slot.
std::size_t CurrentSlot();

// A counter or gauge with one value per slot. Adds are relaxed fetch_adds on the caller's own
// cache line, so workers never contend; readers sum (or take the maximum) when scraping.
class SlotValue {
 public:
  SlotValue();
  void Add(int64_t delta) { cells_[CurrentSlot()].v.fetch_add(delta, std::memory_order_relaxed); }
  // Sets the calling thread's own part (a per-worker gauge).
  void Set(int64_t value) { cells_[CurrentSlot()].v.store(value, std::memory_order_relaxed); }
  int64_t Sum() const;
  int64_t Max() const;

 private:
  struct alignas(64) Cell {
    std::atomic<int64_t> v{0};
  };
  std::unique_ptr<Cell[]> cells_;
};

// The fixed bucket bounds of every duration histogram, in seconds.
inline constexpr std::array<double, 14> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

struct CounterCell {
  std::atomic<uint64_t> count{0};
  void Add(uint64_t n) { count.fetch_add(n, std::memory_order_relaxed); }
};

struct HistogramCell {
  std::array<std::atomic<uint64_t>, kDurationBuckets.size() + 1> buckets{};  // the last is +Inf
  std::atomic<uint64_t> sumNanos{0};
  void Observe(std::chrono::nanoseconds d);
};

// A family with K labels. Each slot holds its own open-addressed table of label sets; an entry
// is claimed with one compare-and-swap and its labels never change afterwards, so lookups take no
// lock and a scrape reads published entries only. A table that fills up (label values are
// bounded in practice, but some come from requests) sends further label sets to one entry whose
// labels are all "other".
template <std::size_t K, class Cell>
class LabeledFamily {
 public:
  using Labels = std::array<std::string_view, K>;
  static constexpr std::size_t kCapacity = 64;

  LabeledFamily() : tables_(SlotCount()) {
    for (auto& t : tables_) {
      t = std::make_unique<Table>();
      t->overflow.labels.fill("other");
      t->overflow.state.store(kReady, std::memory_order_release);
    }
  }

  Cell& At(const Labels& labels) {
    Table& t = *tables_[CurrentSlot()];
    const std::size_t start = hash(labels) % kCapacity;
    for (std::size_t i = 0; i < kCapacity; ++i) {
      Entry& e = t.entries[(start + i) % kCapacity];
      uint8_t state = e.state.load(std::memory_order_acquire);
      if (state == kEmpty) {
        if (e.state.compare_exchange_strong(state, kWriting, std::memory_order_acquire)) {
          for (std::size_t k = 0; k < K; ++k) e.labels[k].assign(labels[k]);
          e.state.store(kReady, std::memory_order_release);
          return e.cell;
        }
      }
      // Another thread sharing the slot is writing this entry's labels: a few instructions.
      while (state == kWriting) state = e.state.load(std::memory_order_acquire);
      if (same(e, labels)) return e.cell;
    }
    return t.overflow.cell;
  }

  // Calls fn(labels, cell) for every published entry of every slot.
  void ForEach(const std::function<void(const std::array<std::string, K>&, const Cell&)>& fn) const {
    for (const auto& t : tables_) {
      for (const Entry& e : t->entries) {
        if (e.state.load(std::memory_order_acquire) == kReady) fn(e.labels, e.cell);
      }
      fn(t->overflow.labels, t->overflow.cell);
    }
  }

 private:
  static constexpr uint8_t kEmpty = 0, kWriting = 1, kReady = 2;
  struct Entry {
    std::atomic<uint8_t> state{kEmpty};
    std::array<std::string, K> labels;
    Cell cell;
  };
  struct alignas(64) Table {
    std::array<Entry, kCapacity> entries;
    Entry overflow;
  };
  static std::size_t hash(const Labels& labels) {
    std::size_t h = 0;
    for (std::string_view l : labels) h = h * 31 + std::hash<std::string_view>()(l);
    return h;
  }
  static bool same(const Entry& e, const Labels& labels) {
    for (std::size_t k = 0; k < K; ++k) {
      if (e.labels[k] != labels[k]) return false;
    }
    return true;
  }
  std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace metrics
