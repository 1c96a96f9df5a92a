#!/usr/bin/python3
"""Times the port lister against lsof and ss -xp on the same question, in one run.

A stand-in daemon shares a Unix socket connection, a pipe and a memfd with each of N client
processes; each tool is asked which processes share objects with the daemon:
  sentrel-portlister -p <daemon>
  lsof -n -P -w +E -p <daemon>    (the daemon's files with the processes at their other ends)
  ss -xp                          (every Unix socket with its processes, peers included)
Prints the median wall time of each over R runs and the ratios.

usage: portlister_compare.py <path to sentrel-portlister> [clients=200] [runs=15]
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import time


def make_world(count):
    """Forks the daemon and its clients; returns (daemon pid, all pids)."""
    daemon_fds, client_fds = [], []
    for _ in range(count):
        a, b = socket.socketpair()
        r, w = os.pipe()
        m = os.memfd_create("bench")
        os.ftruncate(m, 4096)
        daemon_fds.append([a.detach(), r, m])
        client_fds.append([b.detach(), w, os.dup(m)])

    def hold(keep):
        pid = os.fork()
        if pid == 0:
            keep = set(keep)
            for fd in range(3, 4 * count * 5 + 64):
                if fd not in keep:
                    try:
                        os.close(fd)
                    except OSError:
                        pass
            devnull = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            signal.pause()
            os._exit(0)
        return pid

    daemon = hold([fd for group in daemon_fds for fd in group])
    pids = [daemon] + [hold(group) for group in client_fds]
    for group in daemon_fds + client_fds:
        for fd in group:
            os.close(fd)
    return daemon, pids


def median_time(argv, runs):
    times = []
    lines = 0
    for _ in range(runs):
        start = time.perf_counter()
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        times.append(time.perf_counter() - start)
        lines = out.count(b"\n")
    return statistics.median(times), lines


def main():
    lister = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    daemon, pids = make_world(count)
    try:
        time.sleep(0.5)
        results = {
            "sentrel-portlister": median_time([lister, "-p", str(daemon)], runs),
            "lsof +E": median_time(["lsof", "-n", "-P", "-w", "+E", "-p", str(daemon)], runs),
            "ss -xp": median_time(["ss", "-xp"], runs),
        }
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    processes = len([d for d in os.listdir("/proc") if d.isdigit()])
    print(f"{count} clients, {processes} processes on the machine, median of {runs} runs")
    ours = results["sentrel-portlister"][0]
    for name, (seconds, lines) in results.items():
        print(f"  {name:20s} {seconds * 1000:8.2f} ms  {lines:6d} lines  x{seconds / ours:6.1f}")


if __name__ == "__main__":
    main()
