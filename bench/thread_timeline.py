#!/usr/bin/env python3
# How many of a run's threads want a CPU over time: runs the command, reads
# the state of each of its threads from /proc every INTERVAL seconds, and
# prints the mean number of running or runnable threads per BUCKET seconds,
# then the run's mean and the tail: the time from the last bucket with at
# least THREADS - 1 such threads to the end (the last shards, with workers
# idle). Runnable threads count whether or not the machine has a free core
# for them, so the shape stays readable on a shared machine, where wall
# times do not.
# Usage: thread_timeline.py [--threads N] [--bucket S] [--interval S] -- COMMAND...
import argparse
import os
import subprocess
import sys
import time


def running_threads(pid):
    running = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The state follows the command name, which may hold spaces.
        if stat[stat.rindex(")") + 2] == "R":
            running += 1
    return running


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--bucket", type=float, default=0.5)
    parser.add_argument("--interval", type=float, default=0.02)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples = []
    while child.poll() is None:
        n = running_threads(child.pid)
        if n is not None:
            samples.append((time.monotonic() - start, n))
        time.sleep(args.interval)
    wall = time.monotonic() - start
    if child.returncode != 0:
        sys.exit(f"command failed with status {child.returncode}")
    if not samples:
        sys.exit("no samples")
    buckets = {}
    for t, n in samples:
        buckets.setdefault(int(t / args.bucket), []).append(n)
    means = [(b, sum(v) / len(v)) for b, v in sorted(buckets.items())]
    busy = [b for b, m in means if m >= args.threads - 1]
    tail = wall - (busy[-1] + 1) * args.bucket if busy else wall
    print(" ".join(f"{m:.1f}" for _, m in means))
    print(f"wall {wall:.2f}s, mean running threads {sum(n for _, n in samples) / len(samples):.2f}, "
          f"tail below {args.threads - 1} threads {max(tail, 0.0):.2f}s")


if __name__ == "__main__":
    main()
