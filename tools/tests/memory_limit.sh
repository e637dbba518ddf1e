# Sourced by the tool's tests: limited KIB COMMAND... runs COMMAND under a memory limit of KIB KiB:
# the address space (ulimit -v), or, in a sanitizer build, whose runtime reserves its shadow memory
# and cannot start under ulimit -v, the allocator's largest block.
limited() {
  local kib=$1
  shift
  if grep -q 'lib[at]san' <<<"$(ldd "$DERAW")"; then
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=$((kib / 1024)) "$@"
  else
    (ulimit -v "$kib" && "$@")
  fi
}
