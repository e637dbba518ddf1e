"""Turns the benchmark JSON into a Markdown table: ns per pixel, ratio to the memory-bound
kernel of the same size, ratio of the scalar forms to the default forms, library heap."""
import json
import re
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") not in (None, "median"):
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        rows[name] = b
    mem = {}
    for name, b in rows.items():
        m = re.match(r"BM_MemoryBound/w:(\d+)/h:(\d+)", name)
        if m:
            mem[(m[1], m[2])] = b["ns_per_px"]
    scalar = {}
    for name, b in rows.items():
        m = re.match(r"BM_DeRawProcessScalar/(.*)/real_time", name)
        if m:
            scalar[m[1]] = b["ns_per_px"]
    print(f"CPU: {data['context'].get('num_cpus')} x {data['context'].get('mhz_per_cpu')} MHz, "
          f"SIMD level: {next((b.get('label') for b in rows.values() if b.get('label') and b['label'] != 'scalar'), 'n/a')}")
    print()
    print("| benchmark | ns/px | × memory bound | scalar ÷ this | heap KiB |")
    print("|---|---:|---:|---:|---:|")
    for name, b in sorted(rows.items()):
        m = re.match(r"BM_(\w+)/w:(\d+)/h:(\d+)(.*)/real_time", name)
        if not m:
            continue
        kind, w, h, rest = m[1], m[2], m[3], m[4]
        ns = b["ns_per_px"]
        ratio_mem = ns / mem[(w, h)] if (w, h) in mem and kind != "MemoryBound" else None
        key = f"w:{w}/h:{h}{rest}"
        ratio_scalar = scalar[key] / ns if key in scalar and kind == "DeRawProcess" else None
        heap = b.get("heap_KiB")
        label = f"{kind} {w}×{h}" + (rest.replace("/", " ") if rest else "")
        print(f"| {label} | {ns:.3f} | {'' if ratio_mem is None else f'{ratio_mem:.1f}'} | "
              f"{'' if ratio_scalar is None else f'{ratio_scalar:.1f}'} | "
              f"{'' if heap is None else f'{heap:.0f}'} |")


if __name__ == "__main__":
    main(sys.argv[1])
