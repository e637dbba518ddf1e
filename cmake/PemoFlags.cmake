# Flags for the library's own code. Every output bit is specified, so the compiler must never fuse
# a multiply and an add on its own (GCC does by default, always on Arm) nor relax IEEE rules.
function(pemo_library_flags target)
  target_compile_options(${target} PRIVATE
    -O2 -ffp-contract=off -fno-fast-math -fno-strict-aliasing
    -fvisibility=hidden -fvisibility-inlines-hidden
    -Wall -Wextra -Werror)
endfunction()

# Flags for our tools and tests: warnings as errors, same floating-point rules.
function(pemo_tool_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -Wall -Wextra -Werror)
endfunction()

# A kernel family's instruction-set forms: on x86-64 the AVX2 sources, each compiled with
# AVX2_FLAGS alone (the table runs them where the CPU has the level); on arm64 the NEON sources.
#   pemo_isa_sources(target AVX2 a_avx2.cpp AVX2_FLAGS -mavx2 -mfma NEON a_neon.cpp)
function(pemo_isa_sources target)
  cmake_parse_arguments(ISA "" "" "AVX2;AVX2_FLAGS;NEON" ${ARGN})
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_sources(${target} PRIVATE ${ISA_AVX2})
    set_source_files_properties(${ISA_AVX2} PROPERTIES COMPILE_OPTIONS "${ISA_AVX2_FLAGS}")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    target_sources(${target} PRIVATE ${ISA_NEON})
  endif()
endfunction()
