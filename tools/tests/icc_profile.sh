#!/usr/bin/env bash
# The ICC reader of pictures' profiles on each damaged form of the profiles written here
# (icc_check.cpp): v4 with chad and v2 with its media white point, parametric and table curves.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
while read -r primaries curve version; do
  /usr/bin/python3 "$SOURCE_DIR/tools/tests/icc_embed.py" profile p.icc "$primaries" "$curve" "$version"
  "$check" p.icc "$primaries" >/dev/null
done <<'CASES'
smpte432 srgb 4
bt2020 gamma22 4
bt709 srgb-table 2
CASES
echo "ICC profiles: damaged forms read within the buffer: ok"
