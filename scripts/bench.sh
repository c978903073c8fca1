#!/bin/sh
# Prints the speed table of the simulator and the emulator (bench/bench_table.py): builds
# the release simulator and benchmark programs first. Arguments go to the table script
# (--quick leaves out the emulator's 18h30m row and the 100-board rows; --image ELF,
# --repeat N).
set -eu
cd "$(dirname "$0")/.."
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target loraprobe-sim idle_bench world_bench
exec python3 bench/bench_table.py "$@"
