#!/usr/bin/env python3
"""Stopping scripts/demo.sh, however it is stopped, leaves neither its redis-server nor the service running.

Usage: demo_signals_test.py DEMO_SCRIPT PROXYDEALER_BINARY CASE
Each case starts the demo on the given binary (nothing is installed or built), waits until the
service answers, stops the demo the way a user would, and checks by process id and by port that
both children are gone. Every wait is bounded.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

from ports import free_port

READY_SECONDS = 60  # start-up of the sanitizer-built binary included
# The script gives the service 25 s and redis-server 5 s before it kills them.
STOP_SECONDS = 60
CHILD_NAMES = ("redis-server", "proxydealer")

# name: (command prefix, signal, whom it is sent to)
CASES = {
    # timeout sends the signal it received to its child and to the child's process group, as it
    # does when its time is up: the same as `timeout -s TERM N scripts/demo.sh` running out.
    "TimeoutRunsOut": (["timeout", "-s", "TERM", "600"], signal.SIGTERM, "launched"),
    # kill PID, a supervisor, `timeout --foreground`: only the script gets it.
    "ScriptAloneGetsTerm": ([], signal.SIGTERM, "launched"),
    "ScriptAloneGetsHup": ([], signal.SIGHUP, "launched"),
    # A closed terminal and Ctrl+C signal the whole foreground process group.
    "TerminalHangsUp": ([], signal.SIGHUP, "group"),
    "CtrlC": ([], signal.SIGINT, "group"),
}


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def proc_stat(pid):
    """(parent pid, state, start time) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2 :].split()
    return int(fields[1]), fields[0], fields[19]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def descendants(root):
    """{pid: start time} of every live process below root."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st:
                parents[int(entry)] = st
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, state, start) in parents.items():
            if ppid == parent and state != "Z":
                found[pid] = start
                frontier.append(pid)
    return found


def alive(pid, start):
    """Running, and the same process (not a later one given the same id); a zombie has ended."""
    st = proc_stat(pid)
    return st is not None and st[1] != "Z" and st[2] == start


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def run_case(demo, binary, name):
    prefix, sig, target = CASES[name]
    with tempfile.TemporaryDirectory(prefix="demo-signals-") as workdir:
        http_port = free_port()
        env = dict(
            os.environ,
            PROXYDEALER_DEMO_BINARY=binary,
            PROXYDEALER_DEMO_DIR=os.path.join(workdir, "run"),
            PROXYDEALER_DEMO_PORT=str(http_port),
        )
        log_path = os.path.join(workdir, "demo.log")
        children = {}
        with open(log_path, "w") as log:
            # Its own session and process group: a signal to the group reaches nothing of ctest's.
            launched = subprocess.Popen(
                prefix + [demo], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
            )
        try:
            ready = wait_until(lambda: launched.poll() is None and accepts(http_port), READY_SECONDS)
            with open(log_path) as f:
                log_text = f.read()
            if not ready:
                return f"the demo's service never answered on port {http_port}:\n{log_text}"
            match = re.search(r"redis-server on 127\.0\.0\.1:(\d+)", log_text)
            if not match:
                return f"the demo did not say where its redis-server listens:\n{log_text}"
            redis_port = int(match.group(1))
            children = {p: s for p, s in descendants(launched.pid).items() if comm(p) in CHILD_NAMES}
            names = sorted(comm(p) for p in children)
            if names != sorted(CHILD_NAMES):
                return f"expected one redis-server and one proxydealer below the demo, found {names}"

            if target == "group":
                os.killpg(launched.pid, sig)
            else:
                os.kill(launched.pid, sig)
            try:
                launched.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                still = ", ".join(f"{comm(p)} (pid {p})" for p in descendants(launched.pid))
                return f"the demo was still running {STOP_SECONDS} s after {sig.name}, with: {still or 'nothing'}"

            left = [f"{comm(p)} (pid {p})" for p, s in children.items() if alive(p, s)]
            if left:
                return f"still running after the demo ended on {sig.name}: {', '.join(left)}"
            for what, port in (("the service", http_port), ("redis-server", redis_port)):
                if accepts(port):
                    return f"port {port} of {what} still accepts connections after the demo ended"
            return None
        finally:
            for pid, start in children.items():
                if alive(pid, start):
                    os.kill(pid, signal.SIGKILL)
            if launched.poll() is None:
                os.killpg(launched.pid, signal.SIGKILL)
                launched.wait(timeout=10)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(__doc__.strip(), f"\ncases: {', '.join(CASES)}", file=sys.stderr)
        return 2
    demo, binary, name = sys.argv[1:]
    failure = run_case(demo, os.path.abspath(binary), name)
    if failure:
        print(f"FAIL {name}: {failure}", file=sys.stderr)
        return 1
    print(f"ok {name}: redis-server and the service stopped with the demo")
    return 0


if __name__ == "__main__":
    sys.exit(main())
