// AVX2 form of the noise stage: Philox blocks eight at a time, one per 32-bit lane; the Box-Muller
// draws and the samples eight lanes at a time. Compiled with -mavx2 alone (nothing fused); the same
// bytes as noiseRow_C.
#include <immintrin.h>

#include "sensor_kernels.h"

namespace deraw::sensor {

namespace {

inline __m256 set1(float f) { return _mm256_set1_ps(f); }
inline __m256i set1i(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
inline __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }

// The low halves by the 32-bit product (no slower here than a shift and a blend), the high halves
// from the even and odd 64-bit products.
inline void mulhilo(__m256i a, __m256i m, __m256i& hi, __m256i& lo) {
  const __m256i even = _mm256_mul_epu32(a, m);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
  lo = _mm256_mullo_epi32(a, m);
  hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

// The frame's words of the rounds (philoxFrameTerms), as vectors: t[3] for k1[2].
struct RoundKeys {
  __m256i t[3];
  __m256i k0[kPhiloxRounds];
  __m256i k1[kPhiloxRounds];
};

RoundKeys roundKeys(const PhiloxFrameTerms& f) {
  RoundKeys keys;
  for (int i = 0; i < 3; ++i) keys.t[i] = set1i(f.t[i]);
  for (int r = 0; r < kPhiloxRounds; ++r) {
    keys.k0[r] = set1i(f.k0[r]);
    keys.k1[r] = set1i(r == 2 ? f.t[3] : f.k1[r]);
  }
  return keys;
}

// Round r of Philox4x32 on eight blocks (one per lane), c0 holding their numbers before round 0.
// Rounds 0 and 1 leave out what is the frame's (philoxFrameTerms).
inline void philoxRound(int r, __m256i& c0, __m256i& c1, __m256i& c2, __m256i& c3,
                        const RoundKeys& keys) {
  const __m256i m0 = set1i(kPhiloxM0), m1 = set1i(kPhiloxM1);
  __m256i hi0, lo0, hi1, lo1;
  if (r == 0) {
    mulhilo(c0, m0, hi0, lo0);
    c2 = _mm256_xor_si256(hi0, keys.t[0]);
    c3 = lo0;
  } else if (r == 1) {
    mulhilo(c2, m1, hi1, lo1);
    c0 = _mm256_xor_si256(hi1, keys.t[1]);
    c1 = lo1;
    c2 = _mm256_xor_si256(c3, keys.t[2]);
    c3 = _mm256_setzero_si256();  // the frame's, in k1[2]
  } else {
    mulhilo(c0, m0, hi0, lo0);
    mulhilo(c2, m1, hi1, lo1);
    c0 = _mm256_xor_si256(_mm256_xor_si256(hi1, c1), keys.k0[r]);
    c1 = lo1;
    c2 = _mm256_xor_si256(_mm256_xor_si256(hi0, c3), keys.k1[r]);
    c3 = lo0;
  }
}

// Several independent chains side by side in every step: each chain alone is a long dependent
// sequence (ten Philox rounds, a nine-term polynomial), so one at a time leaves the core waiting.
#define EACH(j, n) _Pragma("GCC unroll 8") for (int j = 0; j < (n); ++j)
#define ROUNDS(r) _Pragma("GCC unroll 10") for (int r = 0; r < kPhiloxRounds; ++r)

// x[j][w] lane l: word w of block counter[j] lane l.
template <int N>
inline void blockWords(const RoundKeys& keys, const __m256i* counter, __m256i (*x)[4]) {
  __m256i c0[N], c1[N], c2[N], c3[N];
  EACH(j, N) c0[j] = counter[j];
  ROUNDS(r) EACH(j, N) philoxRound(r, c0[j], c1[j], c2[j], c3[j], keys);
  EACH(j, N) {
    x[j][0] = c0[j];
    x[j][1] = c1[j];
    x[j][2] = c2[j];
    x[j][3] = c3[j];
  }
}

// The words of groups g ... g + N - 1 to w: w[32 j + 8 i + l] word i of block 8 (g + j) + l.
template <int N>
inline void wordsOf(const RoundKeys& keys, uint64_t g, uint32_t* w) {
  __m256i counter[N], x[N][4];
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  EACH(j, N) counter[j] = _mm256_add_epi32(set1i(static_cast<uint32_t>((g + j) * 8)), lanes);
  blockWords<N>(keys, counter, x);
  EACH(j, N) {
    for (int i = 0; i < 4; ++i)
      _mm256_store_si256(reinterpret_cast<__m256i*>(w + 32 * j + 8 * i), x[j][i]);
  }
}

// boxMullerRadius in three steps: the logarithm's f and E, its polynomial, the rest. The octave
// and the fold at sqrt(2) in one integer step: x's bits less kLow's leave e (plus one where
// folded) in the exponent field and m's less kLow's in the mantissa field.
constexpr uint32_t kLow = 0x3f3504f4u;  // the least m, just above sqrt(1/2) (kSqrt2 is 0x3fb504f3)

inline void logStart(__m256i u1, __m256& f, __m256& E, __m256& p) {
  const __m256i x =
      _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_srli_epi32(u1, 2), set1i(1))));
  const __m256i d = _mm256_sub_epi32(x, set1i(kLow + (30u << 23)));
  E = _mm256_cvtepi32_ps(_mm256_srai_epi32(d, 23));  // e - 30
  f = _mm256_sub_ps(
      _mm256_castsi256_ps(_mm256_add_epi32(_mm256_and_si256(d, set1i(0x007fffffu)), set1i(kLow))),
      set1(1.0f));
  p = set1(kLogP[0]);
}

inline __m256 radiusEnd(__m256 f, __m256 E, __m256 p) {
  const __m256 z = mul(f, f);
  __m256 y = mul(mul(f, z), p);
  y = add(y, mul(E, set1(kLn2Lo)));
  y = _mm256_sub_ps(y, mul(set1(0.5f), z));
  __m256 ln = add(f, y);
  ln = add(ln, mul(E, set1(kLn2Hi)));
  const __m256 s = mul(set1(-2.0f), ln);
  return _mm256_sqrt_ps(_mm256_max_ps(s, _mm256_setzero_ps()));
}

// boxMullerAngle. The fold as a minimum (a > 2^23 exactly where 2^24 - a < a); the two swaps (fold,
// odd quadrant) as one blend on the sign bit of fold ^ (u2 << 1); the signs put in as bits: the
// sine and cosine within the quadrant are never negative, not even -0, so negating one sets its
// sign bit.
inline void angle8(__m256i u2, __m256& cosine, __m256& sine) {
  const __m256i a = _mm256_and_si256(_mm256_srli_epi32(u2, 6), set1i(0x00ffffffu));
  const __m256i b = _mm256_min_epu32(a, _mm256_sub_epi32(set1i(0x01000000u), a));
  const __m256i up = _mm256_slli_epi32(u2, 1);  // bit 31: the quadrant's low bit
  const __m256 swap = _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cmpgt_epi32(a, b), up));
  const __m256 x = mul(_mm256_cvtepi32_ps(b), set1(kQuarterStep));
  const __m256 z = mul(x, x);
  const __m256 sp = add(mul(add(mul(set1(kSinP[0]), z), set1(kSinP[1])), z), set1(kSinP[2]));
  const __m256 s = add(mul(mul(sp, z), x), x);
  const __m256 cp = add(mul(add(mul(set1(kCosP[0]), z), set1(kCosP[1])), z), set1(kCosP[2]));
  const __m256 c = add(_mm256_sub_ps(mul(mul(cp, z), z), mul(set1(0.5f), z)), set1(1.0f));
  const __m256 cr = _mm256_blendv_ps(c, s, swap), sr = _mm256_blendv_ps(s, c, swap);
  // Quadrants 1 and 2 negate the cosine (bit 31 ^ bit 30), quadrants 2 and 3 the sine (bit 31).
  const __m256i sign = set1i(0x80000000u);
  cosine = _mm256_or_ps(cr, _mm256_castsi256_ps(_mm256_and_si256(_mm256_xor_si256(u2, up), sign)));
  sine = _mm256_or_ps(sr, _mm256_castsi256_ps(_mm256_and_si256(u2, sign)));
}

inline void drawPair(__m256 r, __m256i u2, __m256& z0, __m256& z1) {
  __m256 c, s;
  angle8(u2, c, s);
  z0 = mul(r, c);
  z1 = mul(r, s);
}

// z0[j], z1[j]: the cosine and sine draws of the pairs (u1[j], u2[j]).
template <int N>
inline void pairs(const __m256i* u1, const __m256i* u2, __m256* z0, __m256* z1) {
  __m256 f[N], E[N], p[N];
  EACH(j, N) logStart(u1[j], f[j], E[j], p[j]);
  for (int i = 1; i < 9; ++i) EACH(j, N) p[j] = add(mul(p[j], f[j]), set1(kLogP[i]));
  EACH(j, N) drawPair(radiusEnd(f[j], E[j], p[j]), u2[j], z0[j], z1[j]);
}

// The draws of the word pairs (v[16 j ...], v[16 j + 8 ...]), j < N, to z (the cosines) and
// z + 8 (the sines), 16 j on: words 0 and 1 of a group give its pixels 0 to 15, words 2 and 3 the
// pixels 16 to 31.
template <int N>
inline void drawsOf(const uint32_t* v, float* z) {
  __m256i u1[N], u2[N];
  __m256 c[N], s[N];
  EACH(j, N) {
    u1[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(v + 16 * j));
    u2[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(v + 16 * j + 8));
  }
  pairs<N>(u1, u2, c, s);
  EACH(j, N) {
    _mm256_store_ps(z + 16 * j, c[j]);
    _mm256_store_ps(z + 16 * j + 8, s[j]);
  }
}

// Each lane's constants: even lanes the first, odd lanes the second.
struct LaneConstants {
  __m256 scale, black, shotVar, readVar;
};

// t = mean + sd z, then y = floor(t + 0.5) clamped to [0, W]. Without the rule's limit of t to
// [-65536, 65536] and without the floor: |t| < 2^20 (sd < 2^17, |z| < 6.5), so the truncation
// is exact in range and equals the floor wherever t + 0.5 >= 0; elsewhere both give y <= 0, and
// the limit could only move y within (-inf, 0] or [65536, inf), where the clamp gives the same
// sample. The signed-to-unsigned pack clamps to [0, 65535], then the minimum to W.
inline __m256i level8(__m256i v, __m256 z, const LaneConstants& k) {
  const __m256 fv = _mm256_cvtepi32_ps(v);
  const __m256 mean = add(mul(fv, k.scale), k.black);
  const __m256 sd = _mm256_sqrt_ps(add(mul(fv, k.shotVar), k.readVar));
  return _mm256_cvttps_epi32(add(add(mean, mul(sd, z)), set1(0.5f)));
}

inline __m256i load8(const uint16_t* s, __m256i white) {
  return _mm256_min_epu32(
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), white);
}

// Samples s[0..15] with draws z0 (the first eight) and z1.
// W in 32-bit lanes (for the input) and in 16-bit lanes (for the output).
struct White {
  __m256i w32, w16;
};

inline void apply16(uint16_t* s, __m256 z0, __m256 z1, const LaneConstants& k, const White& white) {
  const __m256i y0 = level8(load8(s, white.w32), z0, k),
                y1 = level8(load8(s + 8, white.w32), z1, k);
  // The pack interleaves 128-bit halves.
  const __m256i q = _mm256_permute4x64_epi64(_mm256_packus_epi32(y0, y1), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), _mm256_min_epu16(q, white.w16));
}

inline void apply8(uint16_t* s, __m256 z, const LaneConstants& k, const White& white) {
  const __m256i y = level8(load8(s, white.w32), z, k);
  const __m128i q = _mm_packus_epi32(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s),
                   _mm_min_epu16(q, _mm256_castsi256_si128(white.w16)));
}

inline __m256 alternate(float even, float odd) {
  return _mm256_setr_ps(even, odd, even, odd, even, odd, even, odd);
}

}  // namespace

// A chunk of up to kChunk groups at a time, in three passes over small buffers: the Philox words,
// the draws in pixel order, the samples. Each pass has few values in flight, so little spills.
void noiseRow_AVX2(const NoiseRow& row) {
  constexpr uint32_t kChunk = 16;
  constexpr int kChains = 4;
  const RoundKeys keys = roundKeys(philoxFrameTerms(row.key, row.frame));
  const White white{set1i(row.white), _mm256_set1_epi16(static_cast<short>(row.white))};
  const NoiseConstants& a = row.consts[0];
  const NoiseConstants& b = row.consts[1];
  // Lane l of a vector starting at an even or an odd column.
  const LaneConstants even{alternate(a.scale, b.scale), alternate(a.black, b.black),
                           alternate(a.shotVar, b.shotVar), alternate(a.readVar, b.readVar)};
  const LaneConstants odd{alternate(b.scale, a.scale), alternate(b.black, a.black),
                          alternate(b.shotVar, a.shotVar), alternate(b.readVar, a.readVar)};
  alignas(32) uint32_t u[kChunk * kPixelsPerGroup];  // u[32 j + 8 w + l]: word w of block 8 j + l
  alignas(32) float z[kChunk * kPixelsPerGroup];     // z[n - first]: pixel n's draw
  forEachNoiseChunk<kChunk>(row, [&](const NoiseChunk& c) {
    uint32_t* w = u;
    for (; w + 32 * kChains <= u + c.count; w += 32 * kChains)
      wordsOf<kChains>(keys, c.group + (w - u) / 32, w);
    for (; w < u + c.count; w += 32) wordsOf<1>(keys, c.group + (w - u) / 32, w);
    const uint32_t* v = u;
    for (; v + 64 <= u + c.count; v += 64) drawsOf<4>(v, z + (v - u));  // two groups at a time
    if (v < u + c.count) drawsOf<2>(v, z + (v - u));
    // Pixels [lo, hi) of the row: columns lo - firstPixel on.
    uint16_t* samples = row.samples + (c.lo - row.firstPixel);
    const float* zs = z + (c.lo - c.first);
    const LaneConstants& k = ((c.lo - row.firstPixel) & 1) ? odd : even;
    uint32_t left = static_cast<uint32_t>(c.hi - c.lo);
    for (; left >= 16; left -= 16, samples += 16, zs += 16)
      apply16(samples, _mm256_loadu_ps(zs), _mm256_loadu_ps(zs + 8), k, white);
    if (left >= 8) {
      apply8(samples, _mm256_loadu_ps(zs), k, white);
      left -= 8;
    }
    noiseColumns_C(row, z, c.first, c.hi - left, c.hi);
  });
}

// Sixteen samples a step, in 32-bit lanes (a product v R may need all 32 bits); the tail by the
// same rule sample by sample, so nothing past the row is read.
void pedestalRow_AVX2(const PedestalRow& row) {
  const __m256i white = set1i(row.white), half = set1i(row.white >> 1), one = set1i(1);
  const __m256i black =
      _mm256_setr_epi32(static_cast<int>(row.black[0]), static_cast<int>(row.black[1]),
                        static_cast<int>(row.black[0]), static_cast<int>(row.black[1]),
                        static_cast<int>(row.black[0]), static_cast<int>(row.black[1]),
                        static_cast<int>(row.black[0]), static_cast<int>(row.black[1]));
  const __m256i range =
      _mm256_setr_epi32(static_cast<int>(row.range[0]), static_cast<int>(row.range[1]),
                        static_cast<int>(row.range[0]), static_cast<int>(row.range[1]),
                        static_cast<int>(row.range[0]), static_cast<int>(row.range[1]),
                        static_cast<int>(row.range[0]), static_cast<int>(row.range[1]));
  const __m128i bits = _mm_cvtsi32_si128(static_cast<int>(row.bits));
  const auto level = [&](__m128i s) {
    const __m256i v = _mm256_min_epu32(_mm256_cvtepu16_epi32(s), white);
    const __m256i n = _mm256_add_epi32(_mm256_mullo_epi32(v, range), half);
    return _mm256_add_epi32(
        black, _mm256_srl_epi32(
                   _mm256_add_epi32(_mm256_add_epi32(n, _mm256_srl_epi32(n, bits)), one), bits));
  };
  int32_t c = 0;
  for (; c + 16 <= row.width; c += 16) {
    __m256i* p = reinterpret_cast<__m256i*>(row.samples + c);
    const __m256i s = _mm256_loadu_si256(p);
    // Levels are at most W, so the signed-to-unsigned pack keeps them; it interleaves 128-bit
    // halves.
    const __m256i q = _mm256_packus_epi32(level(_mm256_castsi256_si128(s)),
                                          level(_mm256_extracti128_si256(s, 1)));
    _mm256_storeu_si256(p, _mm256_permute4x64_epi64(q, 0xD8));
  }
  for (; c + 8 <= row.width; c += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(row.samples + c);
    const __m256i q = level(_mm_loadu_si128(p));
    _mm_storeu_si128(p,
                     _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
  }
  pedestalColumns_C(row, c);
}

void normalPairs_AVX2(const uint32_t* u1, const uint32_t* u2, float* z0, float* z1, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u1 + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u2 + i));
    __m256 c, s;
    pairs<1>(&a, &b, &c, &s);
    _mm256_storeu_ps(z0 + i, c);
    _mm256_storeu_ps(z1 + i, s);
  }
  normalPairs_C(u1 + i, u2 + i, z0 + i, z1 + i, count - i);
}

const SensorKernels kSensorKernelsAvx2 = {noiseRow_AVX2, pedestalRow_AVX2, normalPairs_AVX2};

}  // namespace deraw::sensor
