#include "quorvel/attention/newton_steps.h"

#include "quorvel/common/collective.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "quorvel/simd/cpu_features.h"
#include "quorvel/simd/lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

void AddTermBlockPlain(VectorSystem* const* systems, int32_t num_systems, const TermBlock& block, int32_t d) {
  for (int32_t s = 0; s < num_systems; ++s) {
    if (systems[s] == nullptr) continue;
    const float* gs = block.gs + s * block.system_stride;
    const float* hs = block.hs + s * block.system_stride;
    systems[s]->AddTerms(block.num_terms, d, [&](int32_t t, const float*& phi, float& term_gs, float& term_hs) {
      phi = block.phi[t];
      term_gs = gs[t * block.term_stride];
      term_hs = hs[t * block.term_stride];
    });
  }
}

void AddBiasTermsPlain(const float* gs, const float* hs, int64_t stride, double* partial) {
  ForEachLanes(static_cast<int32_t>(stride), [&](int32_t e, auto lane) {
    using L = decltype(lane);
    L::StoreD(partial + e, L::LoadD(partial + e) + L::Widen(L::Load(gs + e)));
    L::StoreD(partial + stride + e, L::LoadD(partial + stride + e) + L::Widen(L::Load(hs + e)));
  });
}

#if defined(__x86_64__)


using Float16 = float __attribute__((vector_size(64)));
using Int16 = int32_t __attribute__((vector_size(64)));
using Float8 = float __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));

constexpr int32_t kLanes = 16;
// Terms whose phi rows are expanded once and then serve every system.
constexpr int32_t kTermGroup = 8;

// Lane e of chunk c is entry c*16 + e of A, row m and column n: the lanes
// hold phi[m] and phi[n]. Lanes past d*d read phi[0] and are never stored.
template <int32_t D>
struct EntryLanes {
  static constexpr int32_t kChunks = (D * D + kLanes - 1) / kLanes;
  int32_t row[kChunks][kLanes];
  int32_t col[kChunks][kLanes];
  constexpr EntryLanes() : row{}, col{} {
    for (int32_t c = 0; c < kChunks; ++c) {
      for (int32_t e = 0; e < kLanes; ++e) {
        const int32_t entry = c * kLanes + e;
        row[c][e] = entry < D * D ? entry / D : 0;
        col[c][e] = entry < D * D ? entry % D : 0;
      }
    }
  }
};

QUORVEL_TARGET_AVX512 inline Int16 LoadInts(const int32_t* p) {
  Int16 x;
  std::memcpy(&x, p, sizeof(x));
  return x;
}

template <class V>
QUORVEL_TARGET_AVX512 inline V LowLanes(Float16 x) {
  V low;
  std::memcpy(&low, &x, sizeof(low));
  return low;
}

QUORVEL_TARGET_AVX512 inline __mmask16 FirstLanes(int32_t n) {
  return static_cast<__mmask16>(n >= kLanes ? 0xffffu : (1u << n) - 1u);
}

// b's lanes: four where d <= 4.
template <int32_t D>
using BFloat = std::conditional_t<D <= 4, Float4, Float8>;
template <int32_t D>
using BDouble = std::conditional_t<D <= 4, Double4, Double8>;

// A group of terms' phi, expanded once for all systems.
template <int32_t D>
struct GroupPhi {
  static constexpr int32_t kChunks = EntryLanes<D>::kChunks;
  Float16 row[kTermGroup][kChunks];
  Float16 col[kTermGroup][kChunks];
  BFloat<D> b[kTermGroup];
};

// One system's terms of a group, count of them (kTermGroup when kFull, which
// unrolls the loop): each lane of A does its entry's multiply and fma in term
// order, and each lane of b its multiply, widening, scaling, narrowing and
// add, so the sums are those of AddTermsOf<D>.
template <int32_t D, bool kFull>
QUORVEL_TARGET_AVX512 inline void AddGroupTerms(Float16* a, BFloat<D>& b, const GroupPhi<D>& phi, const float* gs,
                                         const float* hs_scaled, int64_t term_stride, int32_t count) {
  const double c_d = 1.0 / std::sqrt(static_cast<double>(D));
  // Where 1/sqrt(d) is a float, float(c_d * double(x)) is the float product
  // x * c_f: the double product of two floats is exact, so both round the
  // same exact value once.
  constexpr bool kFloatScale = D == 1 || D == 4;
  const float c_f = static_cast<float>(c_d);
#pragma GCC unroll 8
  for (int32_t t = 0; t < (kFull ? kTermGroup : count); ++t) {
    const Float16 hs_t = _mm512_set1_ps(hs_scaled[t * term_stride]);
    for (int32_t c = 0; c < GroupPhi<D>::kChunks; ++c) a[c] = _mm512_fmadd_ps(hs_t * phi.row[t][c], phi.col[t][c], a[c]);
    const BFloat<D> gs_phi = gs[t * term_stride] * phi.b[t];
    if (kFloatScale) {
      b += gs_phi * c_f;
    } else {
      b += __builtin_convertvector(c_d * __builtin_convertvector(gs_phi, BDouble<D>), BFloat<D>);
    }
  }
}

// Scores of a block beyond which the plain loop serves (16 tokens make 256).
constexpr int64_t kMaxBlockArea = 256;

template <int32_t D>
QUORVEL_TARGET_AVX512 bool AddTermBlockAvx512(VectorSystem* const* systems, int32_t num_systems, const TermBlock& block) {
  constexpr int32_t kChunks = EntryLanes<D>::kChunks;
  static constexpr EntryLanes<D> kEntryLanes;
  // Like the plain loop, read no phi when no system takes terms.
  bool any_system = false;
  for (int32_t s = 0; s < num_systems; ++s) any_system = any_system || systems[s] != nullptr;
  if (!any_system || block.num_terms < 1) return true;
  // hs / d of every score the block reads, sixteen at a time.
  const int64_t area = (num_systems - 1) * block.system_stride + (block.num_terms - 1) * block.term_stride + 1;
  if (area > kMaxBlockArea) return false;
  alignas(64) float hs_scaled[kMaxBlockArea];
  const Float16 d_float = _mm512_set1_ps(static_cast<float>(D));
  for (int64_t e = 0; e < area; e += kLanes) {
    const __mmask16 lanes = FirstLanes(static_cast<int32_t>(area - e < kLanes ? area - e : kLanes));
    _mm512_store_ps(hs_scaled + e, _mm512_maskz_loadu_ps(lanes, block.hs + e) / d_float);
  }
  GroupPhi<D> phi;
  for (int32_t first = 0; first < block.num_terms; first += kTermGroup) {
    const int32_t count = block.num_terms - first < kTermGroup ? block.num_terms - first : kTermGroup;
    for (int32_t t = 0; t < count; ++t) {
      const Float16 phi_t = _mm512_maskz_loadu_ps(FirstLanes(D), block.phi[first + t]);
      for (int32_t c = 0; c < kChunks; ++c) {
        phi.row[t][c] = __builtin_shuffle(phi_t, LoadInts(kEntryLanes.row[c]));
        phi.col[t][c] = __builtin_shuffle(phi_t, LoadInts(kEntryLanes.col[c]));
      }
      phi.b[t] = LowLanes<BFloat<D>>(phi_t);
    }
    for (int32_t s = 0; s < num_systems; ++s) {
      VectorSystem* system = systems[s];
      if (system == nullptr) continue;
      const int64_t at = s * block.system_stride + first * block.term_stride;
      Float16 a[kChunks];
      for (int32_t c = 0; c < kChunks; ++c) {
        a[c] = _mm512_maskz_loadu_ps(FirstLanes(D * D - c * kLanes), system->A + c * kLanes);
      }
      BFloat<D> b = {};
      std::memcpy(&b, system->b, D * sizeof(float));
      if (count == kTermGroup) {
        AddGroupTerms<D, true>(a, b, phi, block.gs + at, hs_scaled + at, block.term_stride, count);
      } else {
        AddGroupTerms<D, false>(a, b, phi, block.gs + at, hs_scaled + at, block.term_stride, count);
      }
      for (int32_t c = 0; c < kChunks; ++c) {
        _mm512_mask_storeu_ps(system->A + c * kLanes, FirstLanes(D * D - c * kLanes), a[c]);
      }
      std::memcpy(system->b, &b, D * sizeof(float));
      system->num_terms += count;
    }
  }
  return true;
}

// AddBiasTermsPlain eight scores at a time; the last few one by one.
QUORVEL_TARGET_AVX512 void AddBiasTermsAvx512(const float* gs, const float* hs, int64_t stride, double* partial) {
  int64_t e = 0;
  for (; e + 8 <= stride; e += 8) {
    const Float8 g = _mm256_loadu_ps(gs + e);
    const Float8 h = _mm256_loadu_ps(hs + e);
    double* hs_sum = partial + stride + e;
    _mm512_storeu_pd(partial + e, _mm512_loadu_pd(partial + e) + __builtin_convertvector(g, Double8));
    _mm512_storeu_pd(hs_sum, _mm512_loadu_pd(hs_sum) + __builtin_convertvector(h, Double8));
  }
  for (; e < stride; ++e) {
    partial[e] += static_cast<double>(gs[e]);
    partial[stride + e] += static_cast<double>(hs[e]);
  }
}

#endif

}  // namespace

void AddBiasTerms(const float* gs, const float* hs, int64_t stride, double* partial, bool vector_lanes) {
#if defined(__x86_64__)
  if (vector_lanes && CpuHasAvx512()) return AddBiasTermsAvx512(gs, hs, stride, partial);
#endif
  if (vector_lanes) return DispatchAvx2([&] { AddBiasTermsPlain(gs, hs, stride, partial); });
  AddBiasTermsPlain(gs, hs, stride, partial);
}

void AddTermBlock(VectorSystem* const* systems, int32_t num_systems, const TermBlock& block, int32_t d,
                  bool vector_lanes) {
#if defined(__x86_64__)
  if (vector_lanes && CpuHasAvx512() && d >= 1 && d <= kMaxCholeskyDim) {
    using Kernel = bool (*)(VectorSystem* const*, int32_t, const TermBlock&);
    constexpr Kernel kKernels[] = {AddTermBlockAvx512<1>, AddTermBlockAvx512<2>, AddTermBlockAvx512<3>,
                                   AddTermBlockAvx512<4>, AddTermBlockAvx512<5>, AddTermBlockAvx512<6>,
                                   AddTermBlockAvx512<7>, AddTermBlockAvx512<8>};
    if (kKernels[d - 1](systems, num_systems, block)) return;
  }
#endif
  if (vector_lanes) return DispatchAvx2([&] { AddTermBlockPlain(systems, num_systems, block, d); });
  AddTermBlockPlain(systems, num_systems, block, d);
}

void AllReduceSystems(std::vector<VectorSystem>& systems) {
  Collective* collective = CurrentCollective();
  if (collective == nullptr) return;
  collective->AllReduce(systems.data(), systems.size() * sizeof(VectorSystem),
                        [](void* acc, const void* partial, size_t bytes) {
    VectorSystem* out = static_cast<VectorSystem*>(acc);
    const VectorSystem* in = static_cast<const VectorSystem*>(partial);
    for (size_t s = 0; s < bytes / sizeof(VectorSystem); ++s) {
      for (int32_t e = 0; e < kMaxCholeskyDim * kMaxCholeskyDim; ++e) out[s].A[e] += in[s].A[e];
      for (int32_t m = 0; m < kMaxCholeskyDim; ++m) out[s].b[m] += in[s].b[m];
      out[s].num_terms += in[s].num_terms;
    }
  }, sizeof(VectorSystem));
}

}  // namespace quorvel
