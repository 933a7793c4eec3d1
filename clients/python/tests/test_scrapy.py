"""Real Scrapy crawls of the origin site through the pool of three tinyproxy instances."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import parts

CRAWL = pathlib.Path(__file__).resolve().parent / "crawl_site.py"
CRAWL_TIMEOUT = 60
PROXY_ENV = ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


def start_crawl(tmp_path, service, origin, start_pages=1, **settings):
    settings = {
        "PROXYDEALER_URL": service.url,
        "PROXYDEALER_USER": parts.USER,
        "PROXYDEALER_PASSWORD": parts.PASSWORD,
        **settings,
    }
    output = tmp_path / "crawl.json"
    env = {k: v for k, v in os.environ.items() if k not in PROXY_ENV}
    log = open(tmp_path / "crawl.log", "wb")
    process = subprocess.Popen([sys.executable, str(CRAWL), origin.url, str(output), json.dumps(settings), str(start_pages)],
                               env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log.close()
    return process, output


def finish_crawl(tmp_path, process, output):
    try:
        code = process.wait(CRAWL_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise
    log = (tmp_path / "crawl.log").read_text(errors="replace")
    assert code == 0, log[-4000:]
    return json.loads(output.read_text())


def crawl(tmp_path, service, origin, start_pages=1, **settings):
    return finish_crawl(tmp_path, *start_crawl(tmp_path, service, origin, start_pages, **settings))


def every_page(origin):
    return sorted(f"page/{n}" for n in range(origin.pages))


def test_crawl_gets_every_page_through_the_proxy_fetch_named_in_strict_rotation(tmp_path, service, proxies, origin):
    url_of = {p.name: p.url for p in proxies}
    result = crawl(tmp_path, service, origin, CONCURRENT_REQUESTS=1)

    pages = result["pages"]
    assert sorted(p["path"] for p in pages) == every_page(origin)
    assert all(url_of[p["came_via"]] == p["named"] for p in pages)
    # One request at a time: the order the origin saw is the order of the fetches.
    assert origin.vias() == ["p3", "p2", "p1"] * (origin.pages // 3)
    assert result["stats"]["proxydealer/fetch"] == origin.pages
    assert "proxydealer/retry/count" not in result["stats"]


def test_crawl_retries_the_requests_of_a_stopped_proxy_through_the_next(tmp_path, service, proxies, origin):
    p2 = proxies[1]
    p2.stop()
    url_of = {p.name: p.url for p in proxies}
    result = crawl(tmp_path, service, origin, CONCURRENT_REQUESTS=8, PROXYDEALER_RETRY_TIMES=8)

    pages, stats = result["pages"], result["stats"]
    assert sorted(p["path"] for p in pages) == every_page(origin)
    assert all(url_of[p["came_via"]] == p["named"] and p["came_via"] in ("p1", "p3") for p in pages)
    assert "p2" not in origin.vias()
    retried = sum(len(p["failed"]) for p in pages)
    assert all(set(p["failed"]) <= {p2.url} for p in pages)
    assert retried >= origin.pages // 3 - 1
    assert stats["proxydealer/retry/count"] == retried
    assert stats["proxydealer/retry/reason_count/twisted.internet.error.ConnectionRefusedError"] == retried
    assert stats["proxydealer/fetch"] == origin.pages + retried
    assert "proxydealer/retry/max_reached" not in stats


def test_crawl_waits_for_an_empty_pool_to_fill(tmp_path, service, pool, origin, tmp_path_factory):
    process, output = start_crawl(tmp_path, service, origin, PROXYDEALER_EMPTY_BACKOFF=0.2)
    proxy = None
    try:
        # The crawl is waiting once the service has answered an empty fetch.
        deadline = time.monotonic() + CRAWL_TIMEOUT
        while "Proxy pool proxy:http:pk_0 is empty" not in (tmp_path / "crawl.log").read_text(errors="replace"):
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.05)
        proxy = parts.TinyProxy(tmp_path_factory.mktemp("late"), "late")
        pool("RPUSH", "proxy:http:pk_0", proxy.address)
        result = finish_crawl(tmp_path, process, output)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if proxy:
            proxy.stop()

    assert sorted(p["path"] for p in result["pages"]) == every_page(origin)
    assert set(origin.vias()) == {"late"}
    assert result["stats"]["proxydealer/pool_empty"] >= 1


TRICKLE_PAUSE = 0.2  # seconds between two bytes of a trickled answer: about 30 s for all of one


def trickled_answer():
    whole = parts.answer(parts.envelope({"http": "http://127.0.0.1:3128", "https": "http://127.0.0.1:3128"}))
    for n in range(len(whole)):
        yield whole[n:n + 1]


def wrong_shape():
    yield parts.answer(parts.envelope(["http://127.0.0.1:3128"]))


@pytest.mark.parametrize("answer, pause, failure", [
    (trickled_answer, TRICKLE_PAUSE, "ServiceConnectionError"),
    (wrong_shape, 0.0, "ServiceError"),
], ids=["trickled_answer", "wrong_shape"])
def test_crawl_fails_and_counts_the_requests_the_service_gives_no_proxy_for(tmp_path, stand_in, origin, answer, pause,
                                                                            failure):
    service = stand_in(answer, pause)
    started = time.monotonic()
    result = crawl(tmp_path, service, origin, start_pages=4, CONCURRENT_REQUESTS=1, PROXYDEALER_TIMEOUT=1)
    elapsed = time.monotonic() - started

    stats = result["stats"]
    assert result["pages"] == [] and origin.vias() == []
    assert service.requests == 4
    assert stats["proxydealer/service_error"] == 4
    assert stats[f"proxydealer/service_error/{failure}"] == 4
    assert "proxydealer/fetch" not in stats
    # One request at a time, each call to the service ended at its deadline: far less than one
    # trickled answer takes whole.
    assert elapsed < len(b"".join(trickled_answer())) * TRICKLE_PAUSE / 2
