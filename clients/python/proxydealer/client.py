"""A thread-safe client of the service's three endpoints, over kept-alive connections."""

import datetime
import threading
from dataclasses import dataclass
from urllib.parse import quote

import requests

from .errors import AuthenticationError, EmptyPoolError, ServiceConnectionError, ServiceError

EMPTY_POOL = "redis: nil"
EXPIRE_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
DEFAULT_TIMEOUT = 10.0  # above the service's own one-second wait on an empty list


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

    Each thread gets its own requests.Session (a Session is not safe to share between threads),
    and each Session keeps its connection to the service alive between calls.
    """

    def __init__(self, url, user, password, timeout=DEFAULT_TIMEOUT):
        self._url = url.rstrip("/")
        self._auth = (user, password)
        self._timeout = timeout
        self._local = threading.local()
        self._lock = threading.Lock()
        self._sessions = []
        self._generation = 0  # bumped by close(), so that threads drop their closed sessions

    def fetch(self, scheme="http", pk="0"):
        """The next proxy of the list proxy:<scheme>:pk_<pk>: {"http": url, "https": url}."""
        try:
            data = self._get(f"/crawl/proxy/{quote(scheme, safe='')}/fetch", {"pk": str(pk)})
        except EmptyPoolError:
            raise EmptyPoolError(scheme, str(pk)) from None
        return dict(data)

    def query(self, pk=0):
        """Every item of the pool (pk 0: every partition), longest-lived first."""
        return [
            Item(
                pk=entry["pk"],
                proxies=dict(entry["proxies"]),
                expire=entry["expire"],
                expire_time=datetime.datetime.strptime(entry["expire_time"], EXPIRE_TIME_FORMAT),
            )
            for entry in self._get("/crawl/proxy/query", {"pk": str(pk)}) or []
        ]

    def getips(self, pk=0):
        """The hosts of the pool per scheme: {"http": [...], "socks5": [...]}."""
        data = self._get("/crawl/proxy/getips", {"pk": str(pk)}) or {}
        return {scheme: list(hosts) for scheme, hosts in data.items()}

    def close(self):
        with self._lock:
            sessions, self._sessions = self._sessions, []
            self._generation += 1
        for session in sessions:
            session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _session(self):
        generation, session = getattr(self._local, "session", (None, None))
        if session is not None and generation == self._generation:
            return session
        session = requests.Session()
        # Environment proxies are meant for the crawl, not for the way to the pool's service.
        session.trust_env = False
        session.auth = self._auth
        with self._lock:
            self._sessions.append(session)
            self._local.session = (self._generation, session)
        return session

    def _get(self, path, params):
        url = self._url + path
        try:
            response = self._session().get(url, params=params, timeout=self._timeout)
        except (requests.ConnectionError, requests.Timeout) as e:
            raise ServiceConnectionError(self._url, str(e)) from e
        except requests.RequestException as e:
            raise ServiceError(0, str(e)) from e
        try:
            envelope = response.json()
        except ValueError:
            envelope = None
        if not isinstance(envelope, dict):
            text = response.text.strip()[:200]
            if response.status_code == 401:
                raise AuthenticationError(text)
            raise ServiceError(response.status_code, text or f"a {response.status_code} answer that is not an envelope")
        error = envelope.get("error") or ""
        if response.status_code == 401:
            raise AuthenticationError(error)
        if response.status_code == 200 and envelope.get("status") == "ok":
            return envelope.get("data")
        if error == EMPTY_POOL:
            raise EmptyPoolError()
        raise ServiceError(response.status_code, error or envelope.get("message") or "failure")
