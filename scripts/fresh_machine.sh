#!/usr/bin/env bash
# Checks the project as CI meets it on a new machine: a minimal Debian bookworm made by
# debootstrap, a clean clone of HEAD in it, and in that clone README's two commands as written,
# then the commands of README's Python and Datasets sections in order, in the same folder.
# Usage: scripts/fresh_machine.sh [--quick] [FOLDER]
#   --quick  `bash scripts/test.sh native` instead of the whole `bash scripts/test.sh`
#   FOLDER   where the machine is made (default build/fresh-machine): base/ is the bare system,
#            made once and kept; archives/ keeps the downloaded packages; root/ is the run's
#            machine, copied anew from base/ on every run, so nothing installed by one run is
#            there for the next.
# Needs root (debootstrap, chroot, mounts), debootstrap, and git for the clone; nothing of the
# project's packages. Only committed work is checked: the clone is of HEAD.
set -euo pipefail

# Inside the new machine, from the clone: README's flows.
inside() {
  local tests=$1 readme=README.md blocks=/tmp/readme-blocks
  step() { printf '\n=== %s ===\n' "$*"; }
  step "bash scripts/run_sample.sh"
  bash scripts/run_sample.sh
  step "bash scripts/test.sh $tests"
  # shellcheck disable=SC2086
  bash scripts/test.sh $tests

  # The sections' code blocks, each to a file, in order: NN-Section.sh or .python.
  rm -rf "$blocks" && mkdir -p "$blocks"
  awk -v out="$blocks" '
    /^## / { section = substr($0, 4); keep = (section == "Python" || section == "Datasets"); next }
    keep && /^```(sh|python)$/ { n++; file = sprintf("%s/%02d-%s.%s", out, n, section, substr($0, 4)); next }
    file != "" && /^```$/ { file = ""; next }
    file != "" { print > file }
  ' "$readme"
  if ! compgen -G "$blocks/*-Python.python" >/dev/null || ! compgen -G "$blocks/*-Datasets.sh" >/dev/null; then
    echo "README's Python or Datasets section lost its code" >&2
    exit 1
  fi
  # deraw as the sections call it, on the PATH (README: installed to bin/, built here).
  export PATH=$PWD/build/native/tools:$PATH
  local venv python block expected got
  venv=$(sed -n 's/.*-m venv .* \([^ ]*\)$/\1/p' "$blocks"/*-Python.sh | head -n 1)
  python=${venv/#\~/$HOME}/bin/python
  for block in "$blocks"/*; do
    step "README, $(basename "$block")"
    cat "$block"
    case "$block" in
      *.sh)
        # Sourced, as typed into one shell: a block's background jobs stay this shell's jobs.
        # shellcheck disable=SC1090
        source "$block"
        ;;
      *.python)
        expected=$(sed -n 's/^print(.*)  *# //p' "$block")
        got=$("$python" "$block")
        [ "$got" = "$expected" ] || { printf 'printed:\n%s\nREADME says:\n%s\n' "$got" "$expected" >&2; exit 1; }
        ;;
    esac
  done
  # The cluster that the Datasets section started in the background.
  local pids
  pids=$(jobs -p)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    wait 2>/dev/null || true
  fi
  step "README's flows: ok"
}

if [ "${1:-}" = "--inside" ]; then
  cd "$(dirname "$0")/.."
  inside "$2"
  exit 0
fi

tests=""
case "${1:-}" in
  --quick) tests=native; shift ;;
  -*) echo "usage: scripts/fresh_machine.sh [--quick] [FOLDER]" >&2; exit 2 ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-$repo/build/fresh-machine}
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine.sh: needs root (debootstrap, chroot and mounts); run it with sudo" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "fresh_machine.sh: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
base=$folder/base root=$folder/root archives=$folder/archives

# The mirror this machine's apt uses, so the new one gets the same packages.
sources=/etc/apt/sources.list.d/debian.sources
mirror=http://deb.debian.org/debian
if [ -f "$sources" ]; then
  mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' "$sources" | head -n 1)
fi

mounted_under() { awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r; }
mounts=()
# shellcheck disable=SC2317  # run by the trap
in_root() {
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && echo "${pid#/proc/}"
  done
  return 0
}
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  # Whatever still runs in the new machine (the Datasets section's cluster after a failure).
  local pids i
  pids=$(in_root)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  for ((i = 0; i < 50 && ${#pids} > 0; i++)); do sleep 0.1; pids=$(in_root); done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  mounts=()
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The bare system, once: minbase, the variant with only what every Debian system has.
if [ ! -f "$base/.complete" ]; then
  [ -z "$(mounted_under "$base")" ] || { echo "fresh_machine.sh: $base has mounts; unmount them first" >&2; exit 1; }
  rm -rf --one-file-system "$base"
  echo "making a minimal Debian bookworm in $base from $mirror"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$folder/debootstrap.log" 2>&1 ||
    { tail -n 30 "$folder/debootstrap.log" >&2; echo "fresh_machine.sh: debootstrap failed (log: $folder/debootstrap.log)" >&2; exit 1; }
  if [ -f "$sources" ]; then
    rm -f "$base/etc/apt/sources.list"
    cp "$sources" "$base/etc/apt/sources.list.d/debian.sources"
  fi
  rm -rf "$base/var/cache/apt/archives"/*.deb
  touch "$base/.complete"
fi

# The run's machine, anew. A leftover mount (a run killed with SIGKILL) would let rm reach the
# host's /dev: unmount first, and rm never leaves the file system.
for m in $(mounted_under "$root"); do umount "$m" 2>/dev/null || umount -l "$m"; done
[ -z "$(mounted_under "$root")" ] || { echo "fresh_machine.sh: cannot unmount what is under $root" >&2; exit 1; }
rm -rf --one-file-system "$root"
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$archives/partial"

# A clean clone of HEAD, as CI makes one.
head=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  echo "fresh_machine.sh: checking HEAD ($head); uncommitted changes are not in it" >&2
clone=/root/$(basename "$(git -C "$repo" rev-parse --show-toplevel)")
git init -q "$root$clone"
git -C "$root$clone" fetch -q "$repo" HEAD
git -C "$root$clone" checkout -q --detach FETCH_HEAD

mount_in() { mount "$@"; mounts+=("${*: -1}"); }
mount_in -t proc proc "$root/proc"
# The host's /dev, read-only, so that nothing in the machine (or an rm -rf of it) can remove a
# device node; its own /dev/shm for Python's multiprocessing; the host's ptys for script(1).
mount_in --bind /dev "$root/dev"
mount -o remount,bind,ro "$root/dev"
mount_in -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mount_in --bind /dev/pts "$root/dev/pts"
mount_in --bind "$archives" "$root/var/cache/apt/archives"

echo "checking $head in $root$clone"
status=0
env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb CI=true \
  chroot "$root" /bin/bash -c "cd '$clone' && bash scripts/fresh_machine.sh --inside '$tests'" || status=$?
[ "$status" -eq 0 ] && echo "fresh machine: ok" || echo "fresh machine: failed (exit $status)" >&2
exit "$status"
