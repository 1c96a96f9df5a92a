#!/usr/bin/python3
"""Drives the demo inside its namespace (see scripts/demo.sh): starts the agent with the
terminal notification centre on a pipe, shows its alerts as they come, plays the stand-in
camera users and types the answers a user would.

Modes:
  demo               the scripted tour, about a minute
  idle SECONDS       agent and service idle; prints their CPU seconds and peak memory
  latency RUNS       camera activation to alert delivered, unsampled and with one candidate
"""

import argparse
import os
import queue
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ALERT = re.compile(r"^\[(\d+)\] (.*)$")
CLK_TCK = os.sysconf("SC_CLK_TCK")


PAUSE = 0.0


def say(text):
    print(f"\n>>> {text}", flush=True)
    # Time to read, in the tour.
    time.sleep(PAUSE)


class SyslogCapture:
    """Listens on /dev/log, so the programs' log lines stay in the demo's log file."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.out = open(path, "a", buffering=1)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            data = self.sock.recv(65536)
            self.out.write(data.decode("utf-8", "replace").rstrip("\n") + "\n")


class Agent:
    """The real agent, started as root as the installer starts it; it becomes the console user."""

    def __init__(self, path, log, echo=True):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "QT_QPA_PLATFORM": "offscreen"}
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(log, "a"), env=env, bufsize=0)
        self.echo = echo
        self.alerts = queue.Queue()
        self.closed = set()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        current = None
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            now = time.monotonic()
            if self.echo:
                print(f"    | {line}", flush=True)
            match = ALERT.match(line)
            if match and match.group(2) == "closed":
                self.closed.add(int(match.group(1)))
            elif match:
                current = {"number": int(match.group(1)), "title": match.group(2),
                           "lines": [], "time": now}
            elif current is not None and line.strip().startswith("answer:"):
                current["answers"] = re.findall(r'"\d+ ([^"]+)"', line)
                self.alerts.put(current)
                current = None
            elif current is not None:
                current["lines"].append(line.strip())

    def wait_alert(self, title_part, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                alert = self.alerts.get(timeout=left)
            except queue.Empty:
                return None
            if title_part in alert["title"]:
                return alert

    def answer(self, alert, button):
        text = f"{alert['number']} {button}"
        print(f"    > {text}", flush=True)
        self.proc.stdin.write((text + "\n").encode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Stage:
    def __init__(self, args):
        self.args = args
        self.socket = f"/run/user/{args.uid}/pipewire-0"

    def recorder(self, seconds, timed=False):
        """A stand-in recording client: connects to the media server and opens the capture
        node; the stage then marks the node's substream RUNNING, as the driver would."""
        user = subprocess.Popen(
            ["setpriv", f"--reuid={self.args.uid}", f"--regid={self.args.gid}", "--init-groups",
             self.args.recorder, self.socket, self.args.mic_node, str(seconds)],
            env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.PIPE)
        opened = user.stdout.readline().split()
        with open(self.args.mic_status, "w") as f:
            f.write(f"state: RUNNING\nowner_pid   : {user.pid}\n")
        user.opened = float(opened[1]) if len(opened) == 2 else None
        return user

    def recorder_stopped(self):
        with open(self.args.mic_status, "w") as f:
            f.write("closed\n")

    def camera_user(self, seconds, connect=True, timed=False):
        """A stand-in camera user, run as the demo account. Timed: its first line says when it
        opened the node."""
        return subprocess.Popen(
            ["setpriv", f"--reuid={self.args.uid}", f"--regid={self.args.gid}", "--init-groups",
             self.args.camera, self.socket if connect else "-", self.args.node, str(seconds)],
            env={"PATH": "/usr/bin:/bin"},
            stdout=subprocess.PIPE if timed else subprocess.DEVNULL)


def process_with_exe(path):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path:
                    return int(entry)
            except OSError:
                pass
    return None


def cpu_seconds(pid, children=False):
    """User and system time; with children, also that of the children it has waited for (the
    service's helper programs)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def conditions():
    """Processes on the machine, usable cores and load average: the figures depend on them."""
    processes = len([d for d in os.listdir("/proc") if d.isdigit()])
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return (f"{processes} processes on the machine, {len(os.sched_getaffinity(0))} cores, "
            f"load average {load}")


def settle(agent, log):
    """Waits until the service runs and has had its first baseline pass."""
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if agent.proc.poll() is not None:
            return f"the agent ended at start (status {agent.proc.returncode}); see {log}"
        if process_with_exe(SERVICE_PATH):
            time.sleep(1.5)
            return None
        time.sleep(0.1)
    return "the service did not start within 20 seconds"


def demo(args, agent, stage):
    failures = []

    def expect(title, timeout, what):
        alert = agent.wait_alert(title, timeout)
        if alert is None:
            failures.append(what)
            say(f"(no alert \"{title}\" came within {timeout} seconds)")
        return alert

    say("Sentrel is watching the camera \"Demo Camera\" and the microphone \"Demo Microphone\" "
        "(stand-ins, so this runs anywhere). Its alerts "
        "appear below as it prints them; the lines after \">\" are a user's answers.")
    say("A program starts using the camera: demo-camera.")
    first = stage.camera_user(40)
    alert = expect("Video Device became active", 15, "activation alert for the first camera user")
    if alert:
        button = "block" if "block" in alert.get("answers", []) else alert["answers"][-1]
        say(f"You answer \"{button}\": Sentrel kills the program at once.")
        agent.answer(alert, button)
        try:
            first.wait(10)
            say(f"demo-camera has ended (status {first.returncode}); the camera is off again.")
        except subprocess.TimeoutExpired:
            failures.append("the blocked camera user was not killed")
            first.kill()
    else:
        first.kill()
    first.wait()
    closing = expect("Video Device became inactive", 10, "deactivation alert")
    if closing:
        say("Every activation alert was answered, so this one goes by itself after 2 seconds.")
        time.sleep(2.5)

    say("Another run of demo-camera starts; this time you allow it.")
    second = stage.camera_user(14)
    alert = expect("Video Device became active", 15, "activation alert for the second camera user")
    if alert:
        button = "allow" if "allow" in alert.get("answers", []) else alert["answers"][-1]
        agent.answer(alert, button)
        say("\"allow\" lets it run. On a desktop a window now asks whether it may always use "
            "the camera; its \"yes\" adds it to the allow-list.")
    say("While it still has the camera, a second program joins: the agent asks the service "
        "again every 5 seconds while the camera is on.")
    third = stage.camera_user(6)
    alert = expect("Video Device became active", 12, "alert for the camera user that joined")
    if alert:
        agent.answer(alert, "allow" if "allow" in alert.get("answers", []) else alert["answers"][-1])
    third.wait()
    say("Both stop using the camera.")
    second.wait()
    closing = expect("Video Device became inactive", 10, "deactivation alert after allow")
    if closing:
        time.sleep(2.5)

    say("Now a program starts recording from the microphone: demo-recorder.")
    recorder = stage.recorder(6)
    alert = expect("Audio Device became active", 15, "activation alert for the recording program")
    if alert:
        agent.answer(alert, "allow" if "allow" in alert.get("answers", []) else alert["answers"][-1])
    recorder.wait()
    stage.recorder_stopped()
    say("demo-recorder has stopped recording.")
    closing = expect("Audio Device became inactive", 10, "deactivation alert for the microphone")
    if closing:
        time.sleep(2.5)

    say("Done. Sentrel named each program, killed the one you blocked and let the others run.")
    return failures


def idle(args, agent):
    service = process_with_exe(SERVICE_PATH)
    if service is None:
        return ["the service is not running"]
    measured = (("agent", agent.proc.pid, False), ("service", service, False),
                ("service with its helpers", service, True))
    start = [cpu_seconds(pid, children) for _, pid, children in measured]
    say(f"idle for {args.seconds} seconds (agent {agent.proc.pid}, service {service}); "
        f"{conditions()}")
    time.sleep(args.seconds)
    print(f"at the end: {conditions()}", flush=True)
    for (name, pid, children), before in zip(measured, start):
        used = cpu_seconds(pid, children) - before
        print(f"{name}: {used:.2f} CPU seconds in {args.seconds} s "
              f"({100 * used / args.seconds:.4f} % of one core), "
              f"peak memory {peak_memory_kib(pid) / 1024:.1f} MiB", flush=True)
    return []


def latency(args, agent, stage):
    print(f"at the start: {conditions()}", flush=True)
    results = {"unsampled": [], "one sampled candidate": []}
    for _ in range(args.seconds):
        for kind, connect in (("unsampled", False), ("one sampled candidate", True)):
            while not agent.alerts.empty():
                agent.alerts.get()
            user = stage.camera_user(30, connect, timed=True)
            opened = user.stdout.readline().split()
            alert = agent.wait_alert("Video Device became active", 40)
            if alert and len(opened) == 2:
                results[kind].append((alert["time"] - float(opened[1])) * 1000)
            user.kill()
            user.wait()
            agent.wait_alert("Video Device became inactive", 15)
            time.sleep(2.5)
    results["microphone, named unsampled"] = []
    for _ in range(args.seconds):
        while not agent.alerts.empty():
            agent.alerts.get()
        user = stage.recorder(30)
        alert = agent.wait_alert("Audio Device became active", 40)
        if alert and user.opened is not None:
            results["microphone, named unsampled"].append((alert["time"] - user.opened) * 1000)
        user.kill()
        user.wait()
        stage.recorder_stopped()
        agent.wait_alert("Audio Device became inactive", 15)
        time.sleep(2.5)
    print(f"at the end: {conditions()}", flush=True)
    for kind, values in results.items():
        if values:
            print(f"{kind}: median {statistics.median(values):.1f} ms over {len(values)} runs "
                  f"(min {min(values):.1f}, max {max(values):.1f})", flush=True)
    return [] if all(results.values()) else ["some activations raised no alert"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["demo", "idle", "latency"])
    parser.add_argument("seconds", type=int, nargs="?", default=0)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--camera", required=True)
    parser.add_argument("--node", required=True)
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--mic-node", required=True)
    parser.add_argument("--mic-status", required=True)
    parser.add_argument("--uid", type=int, required=True)
    parser.add_argument("--gid", type=int, required=True)
    parser.add_argument("--logs", required=True)
    args = parser.parse_args()
    global SERVICE_PATH
    SERVICE_PATH = args.service

    syslog = os.path.join(args.logs, "syslog.txt")
    SyslogCapture(syslog)
    agent = Agent(args.agent, os.path.join(args.logs, "agent-stderr.txt"),
                  echo=args.mode == "demo")
    stage = Stage(args)
    problem = settle(agent, syslog)
    failures = [problem] if problem else []
    if not failures:
        if args.mode == "demo":
            global PAUSE
            PAUSE = 1.5
            failures = demo(args, agent, stage)
        elif args.mode == "idle":
            failures = idle(args, agent)
        else:
            failures = latency(args, agent, stage)
    agent.stop()
    if failures:
        print("\nsentrel demo: not everything went as it should:", file=sys.stderr)
        for failure in failures:
            print(f"  - {failure}", file=sys.stderr)
        print(f"the programs' log lines ({syslog}):", file=sys.stderr)
        with open(syslog) as f:
            for line in f.readlines()[-25:]:
                print("    " + line.rstrip(), file=sys.stderr)
        return 1
    return 0


SERVICE_PATH = ""

if __name__ == "__main__":
    sys.exit(main())
