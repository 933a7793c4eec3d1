"""A thread-safe client of the service's three endpoints, over kept-alive connections.

Each call has one deadline for the whole exchange (connect, send, the answer's head and body) and
a cap on the answer's size; the answer must have the shape the service gives it.
"""

import base64
import datetime
import http.client
import io
import json
import select
import socket
import threading
import time
from dataclasses import dataclass
from urllib.parse import quote, urlencode, urlsplit

from .errors import AuthenticationError, EmptyPoolError, ServiceConnectionError, ServiceError

EMPTY_POOL = "redis: nil"
EXPIRE_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
DEFAULT_TIMEOUT = 10.0  # above the service's own one-second wait on an empty list
# A query of about 480,000 items (about 140 bytes each) fits; head, body and chunk framing count.
DEFAULT_MAX_ANSWER_BYTES = 64 * 1024 * 1024
READ_SIZE = 64 * 1024  # the body is read in pieces of at most this, never in one read of its length
SHOWN_TEXT = 200  # how much of a text that is not an envelope an exception repeats


@dataclass(frozen=True)
class Item:
    """One proxy of the pool as query lists it."""

    pk: int
    proxies: dict  # {"http": url, "https": url}
    expire: int  # seconds left when the service answered
    expire_time: datetime.datetime  # the expiry in the service's local time, naive

    @property
    def url(self):
        return self.proxies.get("http") or self.proxies.get("https")


class Client:
    """Calls the service with HTTP Basic credentials.

    Each thread gets its own connection to the service, kept alive between calls. timeout is the
    seconds one call may take in all, from connecting to the answer's last byte
    (ServiceConnectionError after that); max_answer_bytes caps an answer, head and body together
    (ServiceError beyond it).
    """

    def __init__(self, url, user, password, timeout=DEFAULT_TIMEOUT, max_answer_bytes=DEFAULT_MAX_ANSWER_BYTES):
        split = urlsplit(url)
        if split.scheme not in ("http", "https") or not split.hostname:
            raise ValueError(f"the service's URL {url!r} is not http://host[:port] or https://host[:port]")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout {timeout!r} is not a positive number of seconds")
        if isinstance(max_answer_bytes, bool) or not isinstance(max_answer_bytes, int) or max_answer_bytes <= 0:
            raise ValueError(f"max_answer_bytes {max_answer_bytes!r} is not a positive integer")
        self._url = url.rstrip("/")
        self._connection_class = _HTTPSConnection if split.scheme == "https" else _HTTPConnection
        self._host, self._port = split.hostname, split.port
        self._path = split.path.rstrip("/")
        credentials = _bytes(user) + b":" + _bytes(password)
        self._headers = {"Authorization": "Basic " + base64.b64encode(credentials).decode(), "Accept": "application/json"}
        self._timeout = timeout
        self._max_answer_bytes = max_answer_bytes
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections = []
        self._generation = 0  # bumped by close(), so that threads drop their closed connections

    def fetch(self, scheme="http", pk="0"):
        """The next proxy of the list proxy:<scheme>:pk_<pk>: {"http": url, "https": url}."""
        try:
            data = self._get(f"/crawl/proxy/{quote(scheme, safe='')}/fetch", {"pk": str(pk)})
        except EmptyPoolError:
            raise EmptyPoolError(scheme, str(pk)) from None
        shape = _Shape("fetch")
        data = shape.of("data", data, dict)
        return {name: shape.member("data", data, name, str) for name in ("http", "https")}

    def query(self, pk=0):
        """Every item of the pool (pk 0: every partition), longest-lived first."""
        data = self._get("/crawl/proxy/query", {"pk": str(pk)})
        shape = _Shape("query")
        entries = shape.of("data", [] if data is None else data, list)
        return [shape.item(f"data[{n}]", entry) for n, entry in enumerate(entries)]

    def getips(self, pk=0):
        """The hosts of the pool per scheme: {"http": [...], "socks5": [...]}."""
        data = self._get("/crawl/proxy/getips", {"pk": str(pk)})
        shape = _Shape("getips")
        data = shape.of("data", {} if data is None else data, dict)
        return {
            scheme: [shape.of(f"data.{scheme}[{n}]", host, str)
                     for n, host in enumerate(shape.of(f"data.{scheme}", hosts, list))]
            for scheme, hosts in data.items()
        }

    def close(self):
        with self._lock:
            connections, self._connections = self._connections, []
            self._generation += 1
        for connection in connections:
            connection.drop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _connection(self):
        generation, connection = getattr(self._local, "connection", (None, None))
        if connection is not None and generation == self._generation:
            if connection.sock is not None and _dropped(connection.sock):
                connection.drop()  # the service, or something on the way, closed it while idle
            return connection
        connection = self._connection_class(self._host, self._port)
        with self._lock:
            self._connections.append(connection)
            self._local.connection = (self._generation, connection)
        return connection

    def _get(self, path, params):
        deadline = time.monotonic() + self._timeout
        connection = self._connection()
        try:
            status, body = connection.exchange(f"{self._path}{path}?{urlencode(params)}", self._headers, deadline,
                                               self._max_answer_bytes)
        except _DeadlinePassed:
            connection.drop()
            raise ServiceConnectionError(self._url, f"no whole answer within {self._timeout:g} s") from None
        except _TooLarge as e:
            connection.drop()
            raise ServiceError(e.status, f"the answer is larger than {self._max_answer_bytes} bytes") from None
        except OSError as e:  # refused, reset, closed early, unresolvable
            connection.drop()
            raise ServiceConnectionError(self._url, str(e) or type(e).__name__) from e
        except http.client.HTTPException as e:
            connection.drop()
            raise ServiceError(0, f"a malformed answer: {type(e).__name__} {e}") from e
        return _unwrap(status, body)


def _unwrap(status, body):
    """The data of a successful envelope, or the exception that the envelope or its absence means."""
    try:
        envelope = json.loads(body)
    except RecursionError:
        raise ServiceError(status, "the answer is JSON nested too deep") from None
    except ValueError:
        envelope = None
    if not isinstance(envelope, dict):
        text = body.decode("utf-8", "replace").strip()[:SHOWN_TEXT]
        if status == 401:
            raise AuthenticationError(text)
        raise ServiceError(status, text or f"a {status} answer that is not an envelope")
    if status == 200 and envelope.get("status") == "ok":
        return envelope.get("data")
    error, message = (envelope.get(name, "") for name in ("error", "message"))
    for name, value in (("error", error), ("message", message)):
        if not isinstance(value, str):
            raise ServiceError(status, f"the envelope's {name} is {_kind(value)}, not text")
    if status == 401:
        raise AuthenticationError(error)
    if error == EMPTY_POOL:
        raise EmptyPoolError()
    raise ServiceError(status, error or message or "failure")


class _Shape:
    """Checks of one call's data that raise a ServiceError naming what was wrong and where."""

    NAMES = {dict: "an object", list: "a list", str: "text", int: "an integer"}

    def __init__(self, call):
        self.call = call

    def of(self, where, value, kind):
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise ServiceError(200, f"{self.call}: {where} is {_kind(value)}, not {self.NAMES[kind]}")
        return value

    def member(self, where, data, name, kind):
        if name not in data:
            raise ServiceError(200, f"{self.call}: {where}.{name} is missing")
        return self.of(f"{where}.{name}", data[name], kind)

    def item(self, where, entry):
        entry = self.of(where, entry, dict)
        proxies = self.member(where, entry, "proxies", dict)
        expire_time = self.member(where, entry, "expire_time", str)
        try:
            expiry = datetime.datetime.strptime(expire_time, EXPIRE_TIME_FORMAT)
        except ValueError:
            shown = expire_time[:SHOWN_TEXT]
            raise ServiceError(200, f"{self.call}: {where}.expire_time {shown!r} is not YYYY-MM-DD HH:MM:SS") from None
        return Item(
            pk=self.member(where, entry, "pk", int),
            proxies={name: self.member(f"{where}.proxies", proxies, name, str) for name in ("http", "https")},
            expire=self.member(where, entry, "expire", int),
            expire_time=expiry,
        )


def _kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true or false"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "text"
    return "a list" if isinstance(value, list) else "an object"


def _bytes(text):
    return text if isinstance(text, bytes) else str(text).encode()


def _dropped(sock):
    """Whether an idle kept-alive connection has been closed (or sent something unasked)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
    except (OSError, ValueError):
        return True
    return bool(readable)


class _DeadlinePassed(Exception):
    pass


class _TooLarge(Exception):
    def __init__(self, status=0):
        super().__init__(status)
        self.status = status


class _BoundedReader(io.RawIOBase):
    """The socket as http.client reads an answer from it: each receive waits only for what is left
    of the call's deadline, and every byte received, head, body and chunk framing, counts against
    the cap."""

    def __init__(self, sock, deadline, cap):
        super().__init__()
        self._sock = sock
        self._raw = sock.makefile("rb", buffering=0)  # holds the socket open until this is closed
        self._deadline = deadline
        self._cap = cap
        self.received = 0

    def makefile(self, mode):
        return io.BufferedReader(self)

    def readable(self):
        return True

    def readinto(self, buffer):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise _DeadlinePassed()
        self._sock.settimeout(left)
        with memoryview(buffer) as view:
            try:
                n = self._raw.readinto(view[:self._cap - self.received + 1])
            except socket.timeout:
                raise _DeadlinePassed() from None
        self.received += n or 0
        if self.received > self._cap:
            raise _TooLarge()
        return n

    def close(self):
        self._raw.close()
        super().close()


class _Exchanges:
    """One GET at a time over an http.client connection, against a deadline and a size cap."""

    reader = None

    def response_class(self, sock, *args, **kwargs):  # http.client's hook: how an answer is read
        self.reader = _BoundedReader(sock, self._deadline, self._cap)
        return http.client.HTTPResponse(self.reader, *args, **kwargs)

    def exchange(self, target, headers, deadline, cap):
        """(status, body) of one GET of target."""
        self._deadline, self._cap = deadline, cap
        left = deadline - time.monotonic()
        if left <= 0:
            raise _DeadlinePassed()
        if self.sock is None:
            self.timeout = left  # connecting waits at most this; so does sending, on the new socket
        else:
            self.sock.settimeout(left)
        try:
            self.request("GET", target, headers=headers)
        except socket.timeout:
            raise _DeadlinePassed() from None
        response = self.getresponse()
        try:
            if response.length is not None and response.length > cap:
                raise _TooLarge()
            pieces = []
            while piece := response.read(READ_SIZE):
                pieces.append(piece)
        except _TooLarge:
            raise _TooLarge(response.status) from None
        self.reader = None
        return response.status, b"".join(pieces)

    def drop(self):
        """Closes the connection, also while an answer is half read."""
        reader, self.reader = self.reader, None
        self.close()  # closes an answer in progress too, unless http.client has handed it over
        if reader is not None:
            reader.close()


class _HTTPConnection(_Exchanges, http.client.HTTPConnection):
    pass


class _HTTPSConnection(_Exchanges, http.client.HTTPSConnection):
    pass
