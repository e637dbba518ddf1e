// Instruction-set levels of the kernels, detected once per process. Every kernel has a plain
// scalar form (the definition of its result) and, where it pays, a form per level; the kernel
// tables pick the best level that the CPU, the OS and the test-only limit allow.
#ifndef PEMO_DSP_CPU_H
#define PEMO_DSP_CPU_H

enum class SimdLevel : int {
  Scalar = 0,
  Neon = 1,  // arm64: always present
  Avx2 = 2,  // x86-64: AVX2 + FMA with OS support for the YMM registers
};

// What this machine can run (detected once, thread-safe).
SimdLevel detectedSimdLevel();

// The level the kernels use now: the detected level, lowered by the test-only limit.
SimdLevel activeSimdLevel();

// Test and benchmark switch: cap the level (Scalar forces the scalar forms). Not exported.
void setSimdLevelLimit(SimdLevel limit);

const char* simdLevelName(SimdLevel level);

#endif
