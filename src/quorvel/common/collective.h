#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// How ranks that each hold some of the training rows combine what they sum
// over their rows, so every rank takes the same decisions and ends with the
// same model. Every rank makes the same calls in the same order.
//
// Order rule: a reduction folds the ranks' buffers in rank order, starting
// from rank 0's (acc = r0; acc += r1; ... ), whatever the timing, so the bits
// depend only on how rows are split into ranks. Over one rank every call is
// the identity.
class Collective {
 public:
  // Adds `partial` into `acc`, both `bytes` long.
  using FoldFn = void (*)(void* acc, const void* partial, size_t bytes);

  virtual ~Collective() = default;
  virtual int32_t Rank() const = 0;
  virtual int32_t WorldSize() const = 0;

  // Replaces `data` on every rank by the rank-order fold of all ranks' data.
  // `unit` is the size of one folded element: a large reduction may travel
  // in pieces cut at multiples of it.
  virtual void AllReduce(void* data, size_t bytes, FoldFn fold, size_t unit) = 0;
  // The rank-order fold in pieces: rank r ends with the fold of its own
  // piece, bytes [bounds[r], bounds[r + 1]), and of the shared bytes
  // [bounds[WorldSize()], bytes) that every rank gets; its other bytes keep
  // this rank's values. `bounds` holds WorldSize() + 1 ascending offsets
  // from 0, cut at whole elements of the fold. A rank receives only its own
  // piece (and the shared bytes) from each other rank, so its traffic does
  // not grow with the number of ranks.
  virtual void ReduceScatter(void* data, size_t bytes, const std::vector<size_t>& bounds, FoldFn fold) = 0;
  // Every rank receives `root`'s bytes; all ranks pass the same size.
  virtual void Broadcast(void* data, size_t bytes, int32_t root) = 0;
  // Every rank's bytes, in rank order, on every rank.
  virtual std::vector<std::vector<uint8_t>> AllGather(const void* data, size_t bytes) = 0;
};

// The collective of this thread's training, or null when it trains alone
// (the single-process case: every helper below then returns at once).
Collective* CurrentCollective();

// Makes `collective` this thread's for the guard's lifetime.
class ScopedCollective {
 public:
  explicit ScopedCollective(Collective* collective);
  ~ScopedCollective();
  ScopedCollective(const ScopedCollective&) = delete;
  ScopedCollective& operator=(const ScopedCollective&) = delete;

 private:
  Collective* previous_;
};

// Rank-order sums of arrays over all ranks.
void AllReduceSum(double* values, size_t count);
void AllReduceSum(int64_t* values, size_t count);
void AllReduceMax(int32_t* values, size_t count);
void AllReduceMax(double* values, size_t count);
// Rank-order sums in pieces (Collective::ReduceScatter): rank r ends with the
// sums of values [cuts[r], cuts[r + 1]); the rest keep this rank's values.
// `cuts` holds WorldSize() + 1 ascending indices from 0 to `count`.
void ReduceScatterSum(double* values, size_t count, const std::vector<size_t>& cuts);
void ReduceScatterSum(int64_t* values, size_t count, const std::vector<size_t>& cuts);
// Sum of one value over all ranks.
double GlobalSum(double value);
int64_t GlobalSum(int64_t value);
// This rank's first row in the rank order of all rows, and the rows of all ranks.
struct RowSpan {
  int64_t first = 0;
  int64_t total = 0;
};
RowSpan GlobalRows(int64_t local_rows);
// `start` on rank 0 (and alone), 0 on the other ranks: a starting value
// that a rank-order sum then holds once.
double OnFirstRank(double start);
// True when `flag` is true on some rank.
bool AnyRank(bool flag);

// All ranks' values end to end, in rank order.
template <class T>
std::vector<T> AllGatherConcat(const std::vector<T>& local) {
  Collective* collective = CurrentCollective();
  if (collective == nullptr) return local;
  const std::vector<std::vector<uint8_t>> parts =
      collective->AllGather(local.data(), local.size() * sizeof(T));
  std::vector<T> all;
  for (const std::vector<uint8_t>& part : parts) {
    const size_t at = all.size();
    all.resize(at + part.size() / sizeof(T));
    if (!part.empty()) std::copy(part.data(), part.data() + part.size(), reinterpret_cast<uint8_t*>(all.data() + at));
  }
  return all;
}

}  // namespace quorvel
