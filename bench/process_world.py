#!/usr/bin/python3
"""Extra processes on the host's /proc, so that measurements see a realistic process count.

A stand-in daemon shares a Unix socket connection, a pipe and a memfd (mapped by the client)
with each of CLIENTS processes; sleepers (`sleep infinity`, sharing nothing) make up the rest
of EXTRA. Used as
a module by the other bench scripts, or as a wrapper that keeps the world up while a command
runs (the daemon's id in SENTREL_BENCH_DAEMON):

usage: process_world.py [--extra 1000] [--clients 50] [-- command ...]
Without a command it prints the daemon's id and holds the world until stdin closes.
"""
import argparse
import mmap
import os
import signal
import socket
import subprocess
import sys


def _close_all_but(keep):
    start = 3
    for fd in sorted(keep):
        os.closerange(start, fd)
        start = fd + 1
    os.closerange(start, 1 << 16)


def _hold(keep):
    pid = os.fork()
    if pid == 0:
        try:
            _close_all_but(keep)
            devnull = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            os.close(devnull)
            mapped = [mmap.mmap(fd, 4096) for fd in keep
                      if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:")]
            while mapped is not None:
                signal.pause()
        finally:
            os._exit(0)
    return pid


def _sleeper():
    pid = os.fork()
    if pid == 0:
        try:
            _close_all_but([])
            devnull = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            os.execv("/bin/sleep", ["sleep", "infinity"])
        finally:
            os._exit(127)
    return pid


class World:
    """The daemon, its clients and the sleepers; ends them all on close()."""

    def __init__(self, extra=1000, clients=50):
        if clients + 1 > extra:
            raise ValueError("extra must count the daemon and its clients")
        self.pids = []
        daemon_fds, client_fds = [], []
        for _ in range(clients):
            a, b = socket.socketpair()
            r, w = os.pipe()
            m = os.memfd_create("bench")
            os.ftruncate(m, 4096)
            daemon_fds.append([a.detach(), r, m])
            client_fds.append([b.detach(), w, os.dup(m)])
        try:
            self.daemon = _hold([fd for group in daemon_fds for fd in group])
            self.pids.append(self.daemon)
            for group in client_fds:
                self.pids.append(_hold(group))
        finally:
            for group in daemon_fds + client_fds:
                for fd in group:
                    os.close(fd)
        for _ in range(extra - clients - 1):
            self.pids.append(_sleeper())

    def close(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.pids = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def process_count():
    return len([d for d in os.listdir("/proc") if d.isdigit()])


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cores():
    return len(os.sched_getaffinity(0))


def conditions():
    """The line every figure carries: processes, cores, load."""
    return (f"{process_count()} processes on the machine, {cores()} cores, "
            f"load average {load_average()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--extra", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with World(args.extra, args.clients) as world:
        print(f"world: {args.extra} extra processes, daemon {world.daemon}; {conditions()}",
              file=sys.stderr, flush=True)
        if not command:
            print(world.daemon, flush=True)
            sys.stdin.read()
            return 0
        env = dict(os.environ, SENTREL_BENCH_DAEMON=str(world.daemon))
        return subprocess.call(command, env=env)


if __name__ == "__main__":
    sys.exit(main())
