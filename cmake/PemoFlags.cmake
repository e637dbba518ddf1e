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
