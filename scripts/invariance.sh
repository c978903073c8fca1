#!/usr/bin/env bash
# A longer seeded sweep of the invariance suite, by hand: the generator's random runs for
# seeds 1..N, each plainly and under every transformation that applies to it, and a table
# of cases and failures per transformation. (./test runs the suite with a few seeds.)
#
#   scripts/invariance.sh [--seeds N]     (default 20)
#
# Builds the host preset's simulator and suite (the ARM images too, when the stm32 preset
# is configured), runs one shard per core, and exits non-zero when a case failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=20
while [ $# -gt 0 ]; do
    case "$1" in
        --seeds) seeds="${2:?--seeds needs a number}"; shift 2 ;;
        --seeds=*) seeds="${1#*=}"; shift ;;
        -h|--help) sed -n 2,9p "$0"; exit 0 ;;
        *) echo "usage: $0 [--seeds N]" >&2; exit 64 ;;
    esac
done
case "$seeds" in ''|*[!0-9]*) echo "--seeds: a number, not \"$seeds\"" >&2; exit 64 ;; esac

if [ -d build/stm32 ]; then
    cmake --build --preset stm32 >/dev/null
fi
cmake --preset host >/dev/null
cmake --build --preset host --target invariance_test >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
shards=$(nproc)
start=$(date +%s)
for ((i = 0; i < shards; i++)); do
    LORAPROBE_INVARIANCE_SEEDS="$seeds" GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
        build/host/tests/invariance/invariance_test \
        --gtest_filter='Corpus/Invariance.Holds/generated_*' \
        --gtest_output="json:$out/shard$i.json" >"$out/shard$i.log" 2>&1 &
done
wait || true
seconds=$(($(date +%s) - start))

python3 - "$seeds" "$seconds" "$out"/shard*.json <<'PY'
import collections, json, sys

seeds, seconds, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
rows = collections.OrderedDict()
failed = []
for path in files:
    for suite in json.load(open(path))["testsuites"]:
        for test in suite["testsuite"]:
            name = test["name"].split("/")[-1]
            transformation = name.split("__", 1)[1]
            row = rows.setdefault(transformation, collections.Counter())
            row["cases"] += 1
            messages = " ".join(f.get("failure", "") for f in test.get("failures", []))
            if test.get("failures"):
                row["failed"] += 1
                failed.append((name, messages.strip().splitlines()[1:3]))
            elif test.get("result") == "SKIPPED":
                row["skipped"] += 1
            else:
                row["held"] += 1
total = sum((r for r in rows.values()), collections.Counter())
print(f"scripts/invariance.sh --seeds {seeds}: {total['cases']} cases, "
      f"{total['failed']} failures, {seconds} s")
print(f"{'transformation':<22}{'cases':>7}{'held':>7}{'skipped':>9}{'failed':>8}")
for transformation, r in sorted(rows.items()):
    print(f"{transformation:<22}{r['cases']:>7}{r['held']:>7}{r['skipped']:>9}{r['failed']:>8}")
for name, lines in sorted(failed):
    print(f"FAILED {name}: {' / '.join(l.strip() for l in lines)}")
sys.exit(1 if total["failed"] else 0)
PY
