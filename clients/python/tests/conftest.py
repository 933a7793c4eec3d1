"""Fixtures: one redis-server and one proxydealer per session; a fresh pool, three tinyproxy
instances, an origin site and any stand-ins for the service per test."""

import sys
import pathlib

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # the package, uninstalled
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import parts  # noqa: E402
from proxydealer import Client  # noqa: E402


@pytest.fixture(scope="session")
def redis(tmp_path_factory):
    if not parts.BINARY.is_file():
        pytest.fail(f"no proxydealer binary at {parts.BINARY}; build it or set PROXYDEALER_BINARY")
    server = parts.Redis(tmp_path_factory.mktemp("redis"))
    yield server
    server.stop()


@pytest.fixture(scope="session")
def service(tmp_path_factory, redis):
    service = parts.Service(tmp_path_factory.mktemp("service"), redis.port)
    yield service
    service.stop()


@pytest.fixture
def pool(redis):
    redis("FLUSHALL")
    return redis


@pytest.fixture
def client(service):
    with Client(service.url, parts.USER, parts.PASSWORD, timeout=5) as c:
        yield c


@pytest.fixture
def origin():
    site = parts.Origin()
    yield site
    site.stop()


@pytest.fixture
def proxies(tmp_path, pool):
    """Three tinyproxy instances p1, p2, p3, listed in that order in proxy:http:pk_0."""
    started = []
    try:
        for name in ("p1", "p2", "p3"):
            started.append(parts.TinyProxy(tmp_path, name))
        pool("RPUSH", "proxy:http:pk_0", *(p.address for p in started))
        yield started
    finally:
        for p in started:
            p.stop()


@pytest.fixture
def stand_in():
    """Starts HostileService stand-ins for the service: stand_in(answer, pause)."""
    started = []

    def start(answer, pause=0.0):
        started.append(parts.HostileService(answer, pause))
        return started[-1]

    yield start
    for service in started:
        service.stop()
