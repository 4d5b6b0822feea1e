#!/usr/bin/env python3
"""Starts a stacking job, shows a progress bar from its PROGRESS lines, and reports how it ended.
   front_end.py ENGINE LIST OUTPUT [engine options...]"""
import subprocess, sys

engine, inputs, output, *options = sys.argv[1:]
job = subprocess.Popen([engine, "--stack", "--input-list", inputs, "--output", output, *options],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
for line in job.stdout:
    kind, _, rest = line.rstrip("\n").partition("|")
    if kind == "PROGRESS":
        stage, percent, message = rest.split("|", 2)
        bar = "#" * (int(percent) // 5)
        print(f"\r[{bar:<20}] {percent:>3}% {stage:<5} {message}", end="", flush=True)
    elif kind == "STACK_SUCCESS":
        path, size, elapsed = rest.rsplit("|", 2)
        print(f"\nstacked {path}: {size} in {elapsed}")
errors = job.stderr.read()
status = job.wait()
for line in errors.splitlines():
    kind, code, message = line.split("|", 2)
    print(f"\nfailed ({code}): {message}", file=sys.stderr)
sys.exit(status)
