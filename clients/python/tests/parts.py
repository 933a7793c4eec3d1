"""The real parts the tests start on loopback: redis-server, the proxydealer binary, tinyproxy,
an origin site that records the proxy each request came through, and a small SOCKS5 relay."""

import http.server
import json
import os
import pathlib
import select
import socket
import socketserver
import struct
import subprocess
import threading
import time

import bcrypt

REPO = pathlib.Path(__file__).resolve().parents[3]
BINARY = pathlib.Path(os.environ.get("PROXYDEALER_BINARY", REPO / "build" / "proxydealer"))
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0
USER = "crawler"
PASSWORD = "pa:ss word"
HASH = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(4)).decode()
VIA_HEADER = "X-Via-Proxy"  # added by each tinyproxy with its own name


def free_port():
    # Asking the kernel for a port avoids the ones held in TIME_WAIT by other programs' traffic.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port} after {timeout}s")


class Process:
    """A child process, stopped with SIGTERM (then SIGKILL) by its pid."""

    def __init__(self, argv, cwd, log_name, env=None):
        self.log_path = pathlib.Path(cwd) / log_name
        with open(self.log_path, "wb") as log:
            self.popen = subprocess.Popen(argv, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(STOP_TIMEOUT)

    def log(self):
        return self.log_path.read_text(errors="replace")


class Redis:
    """redis-server without persistence, and a minimal RESP client to seed it."""

    def __init__(self, workdir):
        self.port = free_port()
        self.process = Process(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", str(workdir), "--daemonize", "no"],
            workdir, "redis.log")
        wait_for_port(self.port)
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=START_TIMEOUT)
        self.reader = self.sock.makefile("rb")

    def __call__(self, *args):
        parts = [a if isinstance(a, bytes) else str(a).encode() for a in args]
        self.sock.sendall(b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts))
        return self._reply()

    def _reply(self):
        line = self.reader.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:]
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            return None if int(rest) < 0 else self.reader.read(int(rest) + 2)[:-2].decode()
        if kind == b"*":
            return [self._reply() for _ in range(int(rest))]
        return rest.decode()

    def stop(self):
        self.sock.close()
        self.process.stop()


class Service:
    """The proxydealer binary in its own working directory, configured for one user."""

    def __init__(self, workdir, redis_port):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        conf = pathlib.Path(workdir) / "conf"
        conf.mkdir(parents=True)
        (conf / "config.yaml").write_text(
            f"redis:\n  host: 127.0.0.1\n  port: {redis_port}\n"
            f"server:\n  host: 127.0.0.1\n  port: \"{self.port}\"\n"
            f"auth:\n  users:\n    {USER}: \"{HASH}\"\n")
        env = dict(os.environ, PROXYDEALER_MODE="release")
        self.process = Process([str(BINARY)], workdir, "service.log", env)
        wait_for_port(self.port)

    def stop(self):
        self.process.stop()


class TinyProxy:
    """One tinyproxy that marks what it forwards with its name in the X-Via-Proxy header."""

    def __init__(self, workdir, name):
        self.name = name
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.address}"
        conf = pathlib.Path(workdir) / f"{name}.conf"
        conf.write_text(
            f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\nAllow 127.0.0.1\n"
            f"LogLevel Error\nAddHeader \"{VIA_HEADER}\" \"{name}\"\n")
        self.process = Process(["tinyproxy", "-d", "-c", str(conf)], workdir, f"{name}.log")
        wait_for_port(self.port)

    def stop(self):
        self.process.stop()


class Origin:
    """A site of pages /page/0 .. /page/<count-1>, each linking to the next two, that records
    (path, proxy name) for every request and tells the proxy name back in X-Came-Via."""

    def __init__(self, pages=60):
        self.pages = pages
        self.lock = threading.Lock()
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                via = self.headers.get(VIA_HEADER)
                with origin.lock:
                    origin.requests.append((self.path, via))
                number = int(self.path.rsplit("/", 1)[-1]) if self.path.startswith("/page/") else -1
                if not 0 <= number < origin.pages:
                    self.send_error(404)
                    return
                links = "".join(f'<a href="/page/{n}">{n}</a>' for n in (number + 1, number + 2) if n < origin.pages)
                body = f"<html><body>page {number} {links}</body></html>".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("X-Came-Via", via or "")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def vias(self):
        with self.lock:
            return [via for _, via in self.requests]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Socks5Relay:
    """A SOCKS5 proxy (no authentication, CONNECT only, loopback targets only) that counts the
    connections it relayed."""

    def __init__(self):
        self.relayed = []
        relay = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                conn = self.request
                conn.settimeout(START_TIMEOUT)
                version, methods = conn.recv(2)
                conn.recv(methods)
                conn.sendall(b"\x05\x00")
                _, command, _, kind = conn.recv(4)
                if kind == 1:
                    host = socket.inet_ntoa(conn.recv(4))
                else:
                    host = conn.recv(conn.recv(1)[0]).decode()
                (port,) = struct.unpack("!H", conn.recv(2))
                if command != 1 or host not in ("127.0.0.1", "localhost"):
                    conn.sendall(b"\x05\x02\x00\x01" + bytes(6))
                    return
                upstream = socket.create_connection(("127.0.0.1", port), timeout=START_TIMEOUT)
                relay.relayed.append((host, port))
                conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", port))
                with upstream:
                    pipe(conn, upstream)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def pipe(a, b):
    while True:
        readable, _, _ = select.select([a, b], [], [], START_TIMEOUT)
        if not readable:
            return
        for src in readable:
            data = src.recv(65536)
            if not data:
                return
            (b if src is a else a).sendall(data)


class HostileService:
    """A loopback stand-in for the service that answers every request with the pieces that
    answer() gives, pausing `pause` seconds between two of them: a trickle, an endless body, a
    malformed envelope. It records whether a client hung up before its answer was all sent."""

    def __init__(self, answer, pause=0.0):
        self.answer = answer
        self.pause = pause
        self.stopping = threading.Event()
        self.cut_short = threading.Event()  # a client hung up before the whole answer was sent
        self.requests = 0
        self.lock = threading.Lock()
        self.connections = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            # A client that stops reading must not hold this thread past the test.
            conn.settimeout(START_TIMEOUT)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    data = conn.recv(65536)
                    if not data:
                        return
                    head += data
            except OSError:
                return
            with self.lock:
                self.requests += 1
            for n, piece in enumerate(self.answer()):
                if n and self.pause and self.stopping.wait(self.pause):
                    return
                if self.stopping.is_set():
                    return
                try:
                    conn.sendall(piece)
                except OSError:
                    self.cut_short.set()
                    return

    def stop(self):
        self.stopping.set()
        self.listener.close()
        with self.lock:
            connections = list(self.connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def envelope(data, status="ok", message="success", error=""):
    return json.dumps({"status": status, "message": message, "data": data, "error": error})


def answer(body, status="200 OK"):
    """A whole HTTP answer with body, for HostileService to send."""
    body = body.encode() if isinstance(body, str) else body
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
