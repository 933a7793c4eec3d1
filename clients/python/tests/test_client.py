"""The client and the requests adapter against the real service, Redis and tinyproxy."""

import collections
import datetime
import json
import threading
import time

import pytest

import parts
from proxydealer import (AuthenticationError, Client, EmptyPoolError, ServiceConnectionError, ServiceError,
                         pooled_session)


def item(url, expire, pk):
    return json.dumps({"proxies": {"http": url, "https": url}, "expire": expire, "pk": pk})


def test_fetch_hands_out_the_pool_in_strict_rotation(client, proxies):
    p1, p2, p3 = proxies
    fetched = [client.fetch() for _ in range(6)]
    assert [f["http"] for f in fetched] == [p.url for p in (p3, p2, p1, p3, p2, p1)]
    assert all(f["https"] == f["http"] for f in fetched)


def test_fetch_reads_the_list_of_the_named_scheme_and_partition(client, pool):
    pool("RPUSH", "proxy:socks5:pk_7", "127.0.0.1:1080")
    assert client.fetch("socks5", "7") == {"http": "socks5://127.0.0.1:1080", "https": "socks5://127.0.0.1:1080"}
    assert client.fetch(scheme="socks5", pk=7)["http"] == "socks5://127.0.0.1:1080"


def test_query_and_getips_return_the_seeded_items(client, pool):
    now = int(time.time())
    pool("HSET", "proxy:http:items",
         "127.0.0.1", item("http://127.0.0.1:3128", now + 600, 1),
         "127.0.0.2", item("http://127.0.0.2:3128", now + 3600, 2))
    pool("HSET", "proxy:socks5:items", "127.0.0.3", item("socks5://127.0.0.3:1080", now + 60, 1))

    items = client.query()
    assert [i.url for i in items] == ["http://127.0.0.2:3128", "http://127.0.0.1:3128", "socks5://127.0.0.3:1080"]
    assert [i.pk for i in items] == [2, 1, 1]
    assert items[0].proxies == {"http": "http://127.0.0.2:3128", "https": "http://127.0.0.2:3128"}
    for i, expire in zip(items, (now + 3600, now + 600, now + 60)):
        assert expire - 5 <= int(time.time()) + i.expire <= expire + 1
        assert i.expire_time == datetime.datetime.fromtimestamp(expire)
    assert [i.url for i in client.query(pk=1)] == ["http://127.0.0.1:3128", "socks5://127.0.0.3:1080"]

    ips = client.getips()
    assert sorted(ips["http"]) == ["127.0.0.1", "127.0.0.2"] and ips["socks5"] == ["127.0.0.3"]
    assert client.getips(pk=2) == {"http": ["127.0.0.2"], "socks5": []}


def wrong_password(service, pool):
    return Client(service.url, parts.USER, "not " + parts.PASSWORD).fetch()


def unknown_user(service, pool):
    return Client(service.url, "nobody", parts.PASSWORD).query()


def empty_pool(service, pool):
    return Client(service.url, parts.USER, parts.PASSWORD).fetch("http", "9")


def broken_item(service, pool):
    pool("HSET", "proxy:http:items", "127.0.0.1", "{not json")
    return Client(service.url, parts.USER, parts.PASSWORD).query()


def service_down(service, pool):
    return Client(f"http://127.0.0.1:{parts.free_port()}", parts.USER, parts.PASSWORD, timeout=2).getips()


@pytest.mark.parametrize("call, error, check", [
    (wrong_password, AuthenticationError, lambda e: e.message == "Invalid username or password"),
    (unknown_user, AuthenticationError, lambda e: e.message == "Invalid username or password"),
    (empty_pool, EmptyPoolError, lambda e: (e.scheme, e.pk) == ("http", "9")),
    (broken_item, ServiceError, lambda e: e.status == 500 and e.error.startswith("invalid character")),
    (service_down, ServiceConnectionError, lambda e: e.url.startswith("http://127.0.0.1:")),
], ids=lambda v: getattr(v, "__name__", ""))
def test_each_failure_raises_its_own_exception(service, pool, call, error, check):
    with pytest.raises(error) as caught:
        call(service, pool)
    assert type(caught.value) is error
    assert check(caught.value), caught.value


def test_one_client_serves_many_threads_and_keeps_the_rotation_even(client, proxies):
    counts = collections.Counter()
    lock = threading.Lock()
    failures = []

    def work():
        try:
            for _ in range(15):
                url = client.fetch()["http"]
                with lock:
                    counts[url] += 1
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not failures
    assert counts == {p.url: 40 for p in proxies}


def test_pooled_session_sends_each_request_through_the_next_proxy(client, proxies, origin):
    p1, p2, p3 = proxies
    with pooled_session(client) as session:
        responses = [session.get(f"{origin.url}/page/{n}", timeout=5) for n in range(6)]
    assert [r.status_code for r in responses] == [200] * 6
    assert origin.vias() == ["p3", "p2", "p1", "p3", "p2", "p1"]
    assert [r.proxy for r in responses] == [p.url for p in (p3, p2, p1, p3, p2, p1)]


def test_pooled_session_goes_through_socks5_proxies(client, pool, origin):
    relay = parts.Socks5Relay()
    try:
        pool("RPUSH", "proxy:socks5:pk_0", relay.address)
        with pooled_session(client, scheme="socks5") as session:
            response = session.get(f"{origin.url}/page/3", timeout=5)
        assert response.status_code == 200 and b"page 3" in response.content
        assert response.proxy == f"socks5://{relay.address}"
        assert relay.relayed == [("127.0.0.1", int(origin.url.rsplit(":", 1)[1]))]
    finally:
        relay.stop()


def test_pooled_session_raises_when_the_pool_is_empty(client, pool, origin):
    with pooled_session(client) as session, pytest.raises(EmptyPoolError):
        session.get(f"{origin.url}/page/0", timeout=5)
    assert origin.vias() == []
