#!/usr/bin/env python3
"""Speed and footprint of the simulator, printed as one table (run by hand: benchmarks,
not tests). Called by scripts/bench.sh after it has built the release simulator.

Each row is the median of --repeat runs (default 3) of one command; wall time is what the
user waits, CPU time what the run cost (the machine may be shared). Rows:
  host idle board        idle_bench: the firmware with no peer for an hour of virtual time
  host --until 18h30m    loraprobe-sim, default scenario, the whole continuous wave
  host --until 60s       loraprobe-sim, default scenario
  emulator 60s / 18h30m  loraprobe-sim --image (skipped without a target image)
  N peers, 60 s          loraprobe-sim with a generated scenario of N scripted peers
  1,000 echo peers, 3 s  all on one channel, each answering what it hears: a storm of
                         simultaneous packets that all collide
                         (--peers-only: the peer rows alone)
  N boards, 60 s         world_bench: N boards of the firmware on one air (emulated in one
                         process, or the host build in a process each), once each
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, timeout):
    """Runs cmd; returns (wall s, cpu s, peak RSS MiB, stdout) or raises on failure."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {proc.returncode}: "
                           f"{proc.stderr.decode(errors='replace')[-400:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    # ru_maxrss of the children is the largest any of them reached so far: each row runs
    # in its own bench process below, so it is this row's peak.
    return wall, cpu, after.ru_maxrss / 1024.0, proc.stdout.decode(errors="replace")


def measure(cmd, repeat, timeout):
    samples = [run(cmd, timeout) for _ in range(repeat)]
    return (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples),
            max(s[2] for s in samples), samples[-1][3])


def peer_scenario(count, path):
    """count peers spread over 64 channels of 200 kHz and SF7..12, each sending a
    12-byte packet twice, 30 s apart, at times spread over the first 30 s."""
    peers = []
    for i in range(count):
        at_ms = (i * 30_000) // count + 1000
        peers.append({
            "name": f"p{i}",
            "freq": 470_000_000 + (i % 64) * 200_000,
            "sf": 7 + (i // 64) % 6,
            "sends": [{"at": f"{at_ms}ms", "payload": f"peer {i:06d}"},
                      {"at": f"{at_ms + 30_000}ms", "payload": f"peer {i:06d}"}],
        })
    with open(path, "w") as f:
        json.dump({"until": "60s", "default_peer": False, "peers": peers}, f)


def echo_scenario(count, path):
    """count echo peers on the link's channel; the first sends one packet at 1 s, every
    other peer answers it at the same time, and so on."""
    peers = [{"name": f"e{i}", "echo": True,
              "sends": [{"at": "1s", "payload": "ping"}] if i == 0 else []}
             for i in range(count)]
    with open(path, "w") as f:
        json.dump({"until": "3s", "default_peer": False, "peers": peers}, f)


def row_in_child(fn):
    """Runs fn in a forked bench process, so that each row's peak RSS is its own."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = json.dumps({"ok": fn()})
        except Exception as e:  # reported in the table, the other rows still run
            out = json.dumps({"error": str(e)})
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/host-release")
    ap.add_argument("--image", default=os.environ.get("LORAPROBE_IMAGE",
                                                      "build/stm32/firmware/loraprobe.elf"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true",
                    help="leave out the emulator's 18h30m row and the 100-board rows")
    ap.add_argument("--peers-only", action="store_true",
                    help="only the rows of scripted peers")
    args = ap.parse_args()
    sim = os.path.join(args.build, "tools/loraprobe-sim/loraprobe-sim")
    idle = os.path.join(args.build, "bench/idle_bench")
    world = os.path.join(args.build, "bench/world_bench")
    for exe in (sim, idle, world):
        if not os.access(exe, os.X_OK):
            sys.exit(f"bench: {exe} is missing; run scripts/bench.sh")

    rows = []  # (figure, wall, cpu, rss, goal, note)

    def add(figure, goal, fn):
        res = row_in_child(fn)
        if "error" in res:
            rows.append((figure, "failed", "", "", goal, res["error"]))
        else:
            wall, cpu, rss, note = res["ok"]
            rows.append((figure, wall, cpu, rss, goal, note))
        print_row(rows[-1])

    def idle_row():
        virtual_s = 3600
        wall, cpu, rss, out = measure([idle, str(virtual_s)], args.repeat, 600)
        # idle_bench's own line: virtual_s wall_s cpu_s ...; the child's CPU is ours too.
        return (f"{virtual_s / wall:,.0f}x", f"{cpu:.3f}", f"{rss:.0f}",
                f"{virtual_s / max(cpu, 1e-9):,.0f}x real time per CPU second")

    def sim_row(extra, timeout=600, virtual_s=None):
        def fn():
            wall, cpu, rss, _ = measure([sim, *extra], args.repeat, timeout)
            note = f"{virtual_s / wall:,.0f}x real time" if virtual_s else ""
            return (f"{wall:.3f} s", f"{cpu:.3f}", f"{rss:.0f}", note)
        return fn

    print_header()
    if not args.peers_only:
        add("host, idle board (1 h virtual)", ">= 50,000x", idle_row)
        add("host, --until 18h30m", "<= 2 s", sim_row(["--until", "18h30m"], virtual_s=66600))
        add("host, --until 60s default", "no JSON round trip", sim_row(["--until", "60s"]))
        if os.access(args.image, os.R_OK):
            add("emulator, --until 60s default", ">= 500x",
                sim_row(["--image", args.image, "--until", "60s"], virtual_s=60))
            if not args.quick:
                add("emulator, --until 18h30m", "<= 60 s",
                    sim_row(["--image", args.image, "--until", "18h30m"], timeout=3600,
                            virtual_s=66600))
        else:
            rows.append(("emulator rows", "skipped", "", "", "", f"no image at {args.image}"))
            print_row(rows[-1])
    with tempfile.TemporaryDirectory() as tmp:
        for count in (1000, 10000):
            path = os.path.join(tmp, f"peers{count}.json")
            peer_scenario(count, path)
            add(f"{count:,} peers, 60 s virtual", "well under 60 s, few 100 MB",
                sim_row(["--scenario", path, "--until", "60s"]))
        path = os.path.join(tmp, "echo1000.json")
        echo_scenario(1000, path)
        add("1,000 echo peers, 3 s virtual", "not the cube of the count",
            sim_row(["--scenario", path]))

    def world_row(boards, kind):
        def fn():
            cmd = [world, str(boards), "60", kind]
            if kind == "emu":
                cmd.append(args.image)
            # One run: the large worlds take minutes.
            wall, cpu, _, out = measure(cmd, 1, 7200)
            fields = dict(f.split("=", 1) for f in out.split() if "=" in f)
            return (f"{wall:.3f} s", f"{cpu:.3f}", fields.get("peak_rss_mib", "?"),
                    f"{fields.get('per_board_mib', '?')} MiB per board, "
                    f"{float(fields.get('wall_s', wall)) / boards:.3f} s per board")
        return fn

    kinds = [] if args.peers_only else ["host"] + (["emu"] if os.access(args.image, os.R_OK)
                                                   else [])
    for kind in kinds:
        for boards in (2, 10) + (() if args.quick else (100,)):
            add(f"{boards} boards ({kind}), 60 s virtual", "", world_row(boards, kind))


def print_header():
    print(f"{'figure':34} {'wall (median)':>14} {'cpu s':>8} {'peak MiB':>9}  {'goal':28} note")


def print_row(r):
    figure, wall, cpu, rss, goal, note = r
    print(f"{figure:34} {wall:>14} {cpu:>8} {rss:>9}  {goal:28} {note}", flush=True)


if __name__ == "__main__":
    main()
