/*
 * Keeps a per-thread pointer to the active Collective, which ScopedCollective sets and restores,
 * and routes the typed helpers through it. Each reduction helper pairs an element type with a
 * per-element sum or max fold and calls AllReduce or ReduceScatter in bytes. With no collective,
 * or a world of one rank, these helpers return and leave the values as they are. GlobalRows
 * all-gathers row counts to place this rank's rows.
 */
#include "quorvel/common/collective.h"

#include <algorithm>

namespace quorvel {

namespace {

// Each thread has its own pointer, so trainings on different threads do not share a collective;
// null means this thread trains alone.
thread_local Collective* current_collective = nullptr;

template <class T>
void FoldSum(void* acc, const void* partial, size_t bytes) {
  T* out = static_cast<T*>(acc);
  const T* in = static_cast<const T*>(partial);
  // Only whole elements are folded: bytes / sizeof(T) is the element count.
  for (size_t i = 0; i < bytes / sizeof(T); ++i) out[i] += in[i];
}

template <class T>
void FoldMax(void* acc, const void* partial, size_t bytes) {
  T* out = static_cast<T*>(acc);
  const T* in = static_cast<const T*>(partial);
  for (size_t i = 0; i < bytes / sizeof(T); ++i) out[i] = std::max(out[i], in[i]);
}

template <class T>
void Reduce(T* values, size_t count, Collective::FoldFn fold) {
  Collective* collective = current_collective;
  if (collective == nullptr || collective->WorldSize() == 1) return;
  // Passing sizeof(T) as the unit lets a large reduction be split only at whole elements.
  collective->AllReduce(values, count * sizeof(T), fold, sizeof(T));
}

template <class T>
void ScatterSum(T* values, size_t count, const std::vector<size_t>& cuts) {
  Collective* collective = current_collective;
  if (collective == nullptr || collective->WorldSize() == 1) return;
  std::vector<size_t> bounds(cuts.size());
  // Cuts are element indices, and the collective wants byte offsets: for doubles, cuts {0, 3, 6}
  // become {0, 24, 48}.
  for (size_t r = 0; r < cuts.size(); ++r) bounds[r] = cuts[r] * sizeof(T);
  collective->ReduceScatter(values, count * sizeof(T), bounds, &FoldSum<T>);
}

}  // namespace

Collective* CurrentCollective() { return current_collective; }

// Saving the outer pointer lets nested guards restore it when they are destroyed.
ScopedCollective::ScopedCollective(Collective* collective) : previous_(current_collective) {
  current_collective = collective;
}

ScopedCollective::~ScopedCollective() { current_collective = previous_; }

void AllReduceSum(double* values, size_t count) { Reduce(values, count, &FoldSum<double>); }
void AllReduceSum(int64_t* values, size_t count) { Reduce(values, count, &FoldSum<int64_t>); }
void AllReduceMax(int32_t* values, size_t count) { Reduce(values, count, &FoldMax<int32_t>); }
void AllReduceMax(double* values, size_t count) { Reduce(values, count, &FoldMax<double>); }
void ReduceScatterSum(double* values, size_t count, const std::vector<size_t>& cuts) {
  ScatterSum(values, count, cuts);
}
void ReduceScatterSum(int64_t* values, size_t count, const std::vector<size_t>& cuts) {
  ScatterSum(values, count, cuts);
}

double GlobalSum(double value) {
  AllReduceSum(&value, 1);
  return value;
}

int64_t GlobalSum(int64_t value) {
  AllReduceSum(&value, 1);
  return value;
}

RowSpan GlobalRows(int64_t local_rows) {
  RowSpan span{0, local_rows};
  if (current_collective == nullptr) return span;
  // Each rank sends one count, so rows[r] is rank r's row count.
  const std::vector<int64_t> rows = AllGatherConcat(std::vector<int64_t>{local_rows});
  span.total = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    // Rows {5, 7, 4} on rank 2 give first = 12 and total = 16.
    if (static_cast<int32_t>(r) < current_collective->Rank()) span.first += rows[r];
    span.total += rows[r];
  }
  return span;
}

double OnFirstRank(double start) {
  return current_collective == nullptr || current_collective->Rank() == 0 ? start : 0.0;
}

bool AnyRank(bool flag) {
  int32_t value = flag ? 1 : 0;
  // The max of the 0/1 flags is 1 as soon as any rank passes true.
  AllReduceMax(&value, 1);
  return value != 0;
}

}  // namespace quorvel
