// Instruction-set levels of the kernels, detected once per process, and the one way kernels are
// chosen. Every kernel family keeps one table of function pointers per level: the scalar table
// (the plain forms, the definition of every result) and one table for each SIMD level that this
// build has forms for. The family's `...KernelsFor(level)` returns the table of a level through
// `kernelTableFor` below, and `...Kernels()` the table of the active level.
#ifndef PEMO_DSP_CPU_H
#define PEMO_DSP_CPU_H

enum class SimdLevel : int {
  Scalar = 0,
  Neon = 1,       // arm64: always present
  Avx2 = 2,       // x86-64: AVX2 + FMA with OS support for the YMM registers
  Best = 0x7FFF,  // as a limit: no limit, the best level that the machine can run
};

// What this machine can run (detected once, thread-safe).
SimdLevel detectedSimdLevel();

// The level the kernels use now: the detected level, lowered by the test-only limit.
SimdLevel activeSimdLevel();

// Test and benchmark switch: cap the level (Scalar forces the scalar forms, Best lifts the
// cap). Not exported.
void setSimdLevelLimit(SimdLevel limit);

const char* simdLevelName(SimdLevel level);

// The SIMD levels that this build has kernel forms for (none, Neon, or Avx2); the machine may
// not be able to run them.
bool simdLevelCompiled(SimdLevel level);

// A level's table where this build has that level's forms, else nullptr (kernelTableFor then
// gives the scalar table): `constexpr const T* kAvx2 = PEMO_AVX2_TABLE(kFooKernelsAvx2);`.
#if defined(PEMO_HAVE_AVX2)
#define PEMO_AVX2_TABLE(table) (&(table))
#else
#define PEMO_AVX2_TABLE(table) nullptr
#endif
#if defined(PEMO_HAVE_NEON)
#define PEMO_NEON_TABLE(table) (&(table))
#else
#define PEMO_NEON_TABLE(table) nullptr
#endif

// The table of `level` for a family: its own table where this build has one, otherwise the
// scalar table. `neon` and `avx2` are null where the build has no forms for them.
template <typename Table>
const Table& kernelTableFor(SimdLevel level, const Table& scalar, const Table* neon,
                            const Table* avx2) {
  switch (level) {
    case SimdLevel::Avx2: return avx2 != nullptr ? *avx2 : scalar;
    case SimdLevel::Neon: return neon != nullptr ? *neon : scalar;
    default: return scalar;
  }
}

#endif
