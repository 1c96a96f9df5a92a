#!/usr/bin/python3
"""Runs every GoogleTest binary of a build once whole, all its cases in one process.

CTest runs each case in a process of its own, so state one case leaves behind for the next
(a thread pool, a global, a file) never shows there. This runs each binary the way CTest
would run one of its cases (the same wrapper, folder and environment) but without the case
filter.

    scripts/run-whole.py <build folder> [-j N] [ctest selection options, e.g. -LE e2e]
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import time

PER_BINARY_TIMEOUT = 900  # seconds; a case waiting for ever must not hold CI


def whole_runs(build, selection):
    listing = subprocess.run(
        ["ctest", "--show-only=json-v1", *selection],
        cwd=build, check=True, capture_output=True, text=True)
    runs = {}
    for test in json.loads(listing.stdout)["tests"]:
        command = test.get("command") or []
        if not any(arg.startswith("--gtest_filter=") for arg in command):
            continue  # not a discovered case: CTest already runs it whole
        whole = tuple(arg for arg in command
                      if not arg.startswith("--gtest_filter=")
                      and arg != "--gtest_also_run_disabled_tests")
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        runs.setdefault(whole, properties)
    return runs


def run_one(command, properties):
    env = dict(os.environ)
    for entry in properties.get("ENVIRONMENT", []):
        name, _, value = entry.partition("=")
        env[name] = value
    started = time.monotonic()
    try:
        done = subprocess.run(
            list(command), cwd=properties.get("WORKING_DIRECTORY"), env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=PER_BINARY_TIMEOUT)
        status, output = done.returncode, done.stdout
    except subprocess.TimeoutExpired as expired:
        status, output = "timed out", expired.stdout or b""
    return status, output.decode(errors="replace"), time.monotonic() - started


def binary_name(command, build):
    """The test binary in the command, past any wrapper."""
    for arg in command:
        if os.path.abspath(arg).startswith(build + os.sep):
            return os.path.relpath(arg, build)
    return " ".join(command)


def main():
    parser = argparse.ArgumentParser(add_help=True)
    parser.add_argument("build")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1)
    args, selection = parser.parse_known_args()

    build = os.path.abspath(args.build)
    runs = whole_runs(build, selection)
    print(f"running {len(runs)} test binaries whole, {args.j} at a time", flush=True)
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        futures = {pool.submit(run_one, command, properties): command
                   for command, properties in runs.items()}
        for finished, future in enumerate(concurrent.futures.as_completed(futures), 1):
            command = futures[future]
            status, output, seconds = future.result()
            name = binary_name(command, build)
            verdict = "passed" if status == 0 else f"FAILED ({status})"
            print(f"[{finished}/{len(runs)}] {name} whole: {verdict} in {seconds:.1f} s",
                  flush=True)
            if status != 0:
                failed.append(name)
                print(output[-20000:], flush=True)
    if failed:
        print("binaries that fail when run whole: " + ", ".join(sorted(failed)))
        print("each case passes alone but not after the others: look for state a case "
              "leaves behind (threads, globals, files, environment)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
