#!/usr/bin/python3
"""Times the port lister against lsof and ss -xp on the same question, in one run.

The world of bench/process_world.py: a stand-in daemon shares a Unix socket connection, a pipe
and a memfd (mapped by the client) with each of CLIENTS processes, and sleepers make up EXTRA
processes in all, on the host's /proc. Each tool is asked which processes share objects with
the daemon:
  sentrel-portlister -p <daemon>   (the /proc walk)
  sentrel-portlister -p <daemon> --iterators <files>,<maps>
                                  (the walk through the kernel iterators, as the service runs
                                   it: the links made once with --make-iterators beforehand)
  lsof -n -P -w +E -p <daemon>    (the daemon's files with the processes at their other ends)
  ss -xp                          (every Unix socket with its processes, peers included)
The iterator run is left out, with the reason, when the links cannot be made.
The tools run one after another, round after round, so that a change of load hits all of them.
Prints, per tool, the median wall time and the median CPU time (user + system) of a run, the
CPU per process on the machine, and the ratios to the port lister as the service runs it
(through the iterators where they could be made). Pin it to two cores with
`taskset -c 0,1`: the tools inherit the affinity.

usage: portlister_compare.py LISTER [--extra 1000] [--clients 50] [--runs 21]
           [--other NAME=PATH ...]   (another lister build, asked the same question)
           [--daemon PID]            (a world already up, as bench/cost_at_scale.sh makes it)
"""
import argparse
import contextlib
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_world  # noqa: E402


def make_iterators(lister):
    """The two iterator links, made once by the lister's own run as the service makes them;
    None, with the reason printed, when they cannot be made."""
    ours, theirs = socket.socketpair()
    with theirs:
        made = subprocess.run([lister, "--make-iterators", str(theirs.fileno())],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10,
                              pass_fds=(theirs.fileno(),))
    with ours:
        ours.setblocking(False)
        try:
            text, fds, _, _ = socket.recv_fds(ours, 512, 3)
        except BlockingIOError:
            text, fds = b"", []
    if made.returncode != 0 or len(fds) != 2:
        for fd in fds:
            os.close(fd)
        print(f"  no kernel iterators: {made.stderr.decode(errors='replace').strip() or text}")
        return None
    return fds


def timed_run(argv, fds=()):
    """Wall and CPU seconds of one run, and its output's line count."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            pass_fds=fds)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, out.count(b"\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("lister")
    parser.add_argument("--extra", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--other", action="append", default=[])
    parser.add_argument("--daemon", type=int)
    args = parser.parse_args()

    with contextlib.nullcontext() if args.daemon else process_world.World(
            args.extra, args.clients) as world:
        time.sleep(1.0)
        daemon = str(args.daemon or world.daemon)
        tools = {"sentrel-portlister": ([args.lister, "-p", daemon], ())}
        links = make_iterators(args.lister)
        if links:
            tools["portlister iterators"] = (
                [args.lister, "-p", daemon, "--iterators", f"{links[0]},{links[1]}"],
                tuple(links))
        for other in args.other:
            name, path = other.split("=", 1)
            tools[name] = ([path, "-p", daemon], ())
        tools["lsof +E"] = (["lsof", "-n", "-P", "-w", "+E", "-p", daemon], ())
        tools["ss -xp"] = (["ss", "-xp"], ())
        before = process_world.conditions()
        runs = {name: [] for name in tools}
        for _ in range(args.runs):
            for name, (argv, fds) in tools.items():
                runs[name].append(timed_run(argv, fds))
        processes = process_world.process_count()
        after = process_world.conditions()

    if args.daemon:
        print(f"the world of daemon {daemon}, median of {args.runs} runs")
    else:
        print(f"{args.extra} extra processes ({args.clients} clients of the daemon), "
              f"median of {args.runs} runs")
    print(f"  before: {before}")
    print(f"  after:  {after}")
    # The ratios are to the lister as the service runs it: through the iterators where it has
    # them.
    base = "portlister iterators" if "portlister iterators" in runs else "sentrel-portlister"
    ours_wall = statistics.median(r[0] for r in runs[base])
    ours_cpu = statistics.median(r[1] for r in runs[base])
    print(f"  ratios to {base}")
    print(f"  {'tool':20s} {'wall':>9s} {'CPU':>9s} {'CPU/process':>12s} {'lines':>6s}"
          f" {'wall ratio':>10s} {'CPU ratio':>9s}")
    for name, results in runs.items():
        wall = statistics.median(r[0] for r in results)
        cpu = statistics.median(r[1] for r in results)
        lines = results[-1][2]
        print(f"  {name:20s} {wall * 1000:6.1f} ms {cpu * 1000:6.1f} ms "
              f"{cpu / processes * 1e6:9.1f} us {lines:6d} {wall / ours_wall:9.2f}x "
              f"{cpu / ours_cpu:8.2f}x")


if __name__ == "__main__":
    main()
