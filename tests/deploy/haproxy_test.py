#!/usr/bin/env python3
"""Two proxydealer instances behind a real haproxy running deploy/haproxy/haproxy.cfg share one
pool: fetches through haproxy rotate the one list whichever instance answers, and a stopped
instance is taken out by the health checks while fetches go on through the other.

Usage: haproxy_test.py PROXYDEALER_BINARY HAPROXY_CONFIG   (runs pytest on this file)
Exits 77 (skipped) where haproxy is not installed. Each test starts its own redis-server, the two
instances (each with an admin listener) and haproxy on free loopback ports, from a configuration
that is the sample's with the test's own global section and the ports substituted. Every wait is
bounded; every process is stopped by its pid.
"""

import base64
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from ports import free_port

READY_SECONDS = 60  # start-up of the sanitizer-built binary included
STOP_SECONDS = 25  # the service's graceful stop allows requests 20 s
# Checks every 2 s, then every 1 s, out after 2 failures: about 3 s; the rest is margin.
CHECKS_SECONDS = 15
REQUEST_SECONDS = 15  # a fetch retried onto the other instance pays haproxy's pauses between tries
# A cost-4 hash of the password "s3cret:pass", as htpasswd -nbB makes it.
USER, PASSWORD = "tester", "s3cret:pass"
HASH = "$2y$04$JMTlz6sl43PAmUm891zxI.Jc8uvtLuTjFiQf/Jb8/KRB8fRMCTjLq"
AUTHORIZATION = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
LIST_KEY = "proxy:http:pk_0"
ELEMENTS = [f"10.1.0.{i}:3128" for i in range(5)]
# Each fetch takes the list's last element and moves it to the head: one cycle is the list reversed.
CYCLE = list(reversed(ELEMENTS))


def haproxy_path():
    # Debian installs it in /usr/sbin, which is not on every user's PATH.
    return shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin")


def wait_for_port(port, process):
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} exited with status {process.returncode} before listening on {port}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port} after {READY_SECONDS} s")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(STOP_SECONDS)


def start(argv, cwd, name, ports, env=None):
    """A child whose standard output and error go to files named after it in cwd."""
    with open(cwd / f"{name}.out", "wb") as out, open(cwd / f"{name}.err", "wb") as err:
        process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        for port in ports:
            wait_for_port(port, process)
    except BaseException:
        stop(process)
        raise
    return process


def get(port, target, headers=None):
    """(status, body) of one GET on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_SECONDS)
    try:
        connection.request("GET", target, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def derive_config(sample, scratch, front_port, instances):
    """The sample with a global section fit for a test (foreground, no chroot or user switch, logs
    to standard error, the runtime API on a socket in the scratch directory), its frontend bound to
    front_port on loopback, and one server line per (http port, admin port) in place of the
    sample's, each with the options of the sample's first server line and its own admin port."""
    sections = re.split(r"^(?=\S)", sample, flags=re.M)
    kept = [s for s in sections if s.strip() and not s.startswith(("#", "global"))]
    assert kept, "the sample has no defaults, frontend or backend section"
    text = "".join(kept)
    text, binds = re.subn(r"^([ \t]+bind)\s+\S+", rf"\1 127.0.0.1:{front_port}", text, flags=re.M)
    assert binds == 1, "the sample's frontend has not exactly one bind line"
    servers = re.findall(r"^([ \t]+)server\s+\S+\s+\S+(.*)$", text, flags=re.M)
    assert servers and re.search(r"\bcheck port \d+\b", servers[0][1]), "the sample's servers are not checked on a port of their own"
    indent, options = servers[0]
    lines = "".join(f"{indent}server pd{i} 127.0.0.1:{http}" + re.sub(r"port \d+", f"port {admin}", options) + "\n"
                    for i, (http, admin) in enumerate(instances, 1))
    text = re.sub(r"^[ \t]+server\s.*\n", "", text, flags=re.M).rstrip("\n") + "\n" + lines
    return (f"global\n    log stderr format raw local0 info\n"
            f"    stats socket {scratch}/haproxy.sock mode 600 level admin\n\n" + text)


class Instance:
    """One proxydealer in its own working directory, with an admin listener."""

    def __init__(self, binary, workdir, redis_port):
        self.port, self.admin_port = free_port(), free_port()
        (workdir / "conf").mkdir(parents=True)
        (workdir / "conf" / "config.yaml").write_text(
            f"redis:\n  host: 127.0.0.1\n  port: {redis_port}\n"
            f"server:\n  host: 127.0.0.1\n  port: \"{self.port}\"\n"
            f"admin:\n  host: 127.0.0.1\n  port: \"{self.admin_port}\"\n"
            f"auth:\n  users:\n    {USER}: \"{HASH}\"\n")
        env = dict(os.environ, PROXYDEALER_MODE="release")
        self.process = start([binary], workdir, "proxydealer", [self.port, self.admin_port], env)

    def handed_out(self):
        """The instance's count of fetches that handed out an element, from its /metrics."""
        status, body = get(self.admin_port, "/metrics")
        assert status == 200, body
        for line in body.splitlines():
            if (line.startswith("proxydealer_fetch_total{") and 'scheme="http"' in line
                    and 'outcome="handed_out"' in line):
                return int(float(line.rsplit(" ", 1)[1]))
        return 0


class Deployment:
    """redis-server, two instances pointing at it, and haproxy in front of both."""

    def __init__(self, binary, sample, scratch):
        self.scratch = scratch
        self.processes = []
        try:
            redis_port = free_port()
            self.processes.append(start(
                ["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                 "no", "--dir", str(scratch)], scratch, "redis", [redis_port]))
            self.redis_port = redis_port
            self.instances = []
            for name in ("pd1", "pd2"):
                self.instances.append(Instance(binary, scratch / name, redis_port))
                self.processes.append(self.instances[-1].process)
            self.port = free_port()
            config = scratch / "haproxy.cfg"
            config.write_text(derive_config(
                pathlib.Path(sample).read_text(), scratch, self.port,
                [(i.port, i.admin_port) for i in self.instances]))
            # -db: in the foreground; -dW: a warning about the configuration fails the start.
            self.processes.append(start([haproxy_path(), "-db", "-dW", "-f", str(config)], scratch, "haproxy",
                                        [self.port]))
        except BaseException:
            self.stop()
            print(self.logs())  # shown by pytest with the failure
            raise

    def redis(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.redis_port), *args], check=True, capture_output=True,
                              text=True, timeout=READY_SECONDS).stdout

    def fetch(self):
        """The element a fetch through haproxy hands out."""
        status, body = get(self.port, "/crawl/proxy/http/fetch?pk=0", {"Authorization": AUTHORIZATION})
        assert status == 200, body
        data = json.loads(body)["data"]
        assert data["http"] == data["https"], body
        return data["http"].removeprefix("http://")

    def server_status(self):
        """haproxy's view of each instance ("UP", "DOWN", ...), from its runtime API."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(REQUEST_SECONDS)
            s.connect(str(self.scratch / "haproxy.sock"))
            s.sendall(b"show stat\n")
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        lines = reply.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r["status"] for r in rows if r["svname"].startswith("pd")}

    def wait_for_status(self, name, status, between=lambda: None):
        """Waits for haproxy to see the instance name as status ("UP": every check so far passed),
        calling between() between two looks."""
        deadline = time.monotonic() + CHECKS_SECONDS
        while (seen := self.server_status()[name]) != status:
            assert time.monotonic() < deadline, f"{name} still {seen} after {CHECKS_SECONDS} s"
            between()
            time.sleep(0.1)

    def logs(self):
        return "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')}" for p in sorted(self.scratch.rglob("*.err")))

    def stop(self):
        for process in reversed(self.processes):
            stop(process)


@pytest.fixture
def deployment(tmp_path):
    deployment = Deployment(os.environ["PROXYDEALER_BINARY"], os.environ["HAPROXY_CONFIG"], tmp_path)
    deployment.redis("RPUSH", LIST_KEY, *ELEMENTS)
    # Both instances pass their first /readyz check.
    for name in ("pd1", "pd2"):
        deployment.wait_for_status(name, "UP")
    yield deployment
    logs = deployment.logs()
    deployment.stop()
    print(logs)  # shown by pytest when the test failed


def test_fetches_through_haproxy_rotate_one_list_across_both_instances(deployment):
    taken = [deployment.fetch() for _ in range(3 * len(ELEMENTS))]

    assert taken == 3 * CYCLE
    # Round robin over two instances: one answered 8 of the 15 fetches, the other 7.
    assert sorted(i.handed_out() for i in deployment.instances) == [7, 8]


def test_a_stopped_instance_is_taken_out_by_the_health_checks_while_the_other_serves_every_fetch(deployment):
    survivor, stopped = deployment.instances
    assert deployment.fetch() == CYCLE[0]
    before = survivor.handed_out()

    stop(stopped.process)
    assert stopped.process.returncode == 0
    # Fetches keep succeeding, and keep the rotation, before and after the checks take it out.
    taken = []
    deployment.wait_for_status("pd2", "DOWN", between=lambda: taken.append(deployment.fetch()))
    taken += [deployment.fetch() for _ in range(len(ELEMENTS))]

    assert taken == [CYCLE[(1 + i) % len(CYCLE)] for i in range(len(taken))]
    assert survivor.handed_out() - before == len(taken)
    assert deployment.server_status()["pd1"] == "UP"


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if not haproxy_path():
        print("SKIP: haproxy is not installed (Debian package haproxy; scripts/install-deps.sh installs it)")
        sys.exit(77)
    os.environ["PROXYDEALER_BINARY"] = os.path.realpath(sys.argv[1])
    os.environ["HAPROXY_CONFIG"] = os.path.realpath(sys.argv[2])
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider"]))
