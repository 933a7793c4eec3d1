"""The client against a stand-in for the service that answers too slowly, too much, or in the
wrong shape: each call ends by its deadline, within its size cap, with one of the client's own
exceptions."""

import time

import pytest

import parts
from parts import answer, envelope
from proxydealer import Client, ServiceConnectionError, ServiceError
from proxydealer.client import DEFAULT_MAX_ANSWER_BYTES

TRICKLE_PAUSE = 0.2  # seconds between two pieces of a trickle: well inside any per-read time-out
TRICKLE_PIECES = 100  # a trickle sent whole would take 20 s
DEADLINE = 1  # the calls' time-out in the deadline tests
PIECE = 64 * 1024
ENDLESS = 2 * DEFAULT_MAX_ANSWER_BYTES  # what an "endless" answer sends before it gives up
SIZE_TIMEOUT = 30  # the calls' time-out in the size tests: the cap, not the deadline, must end them
MIB = 1024 * 1024


def trickled_body():
    body = envelope({"http": "http://127.0.0.1:3128", "https": "http://127.0.0.1:3128"}).encode()
    body = body.ljust(TRICKLE_PIECES, b" ")
    whole = answer(body)
    head = len(whole) - len(body)
    yield whole[:head]
    for n in range(head, len(whole)):
        yield whole[n:n + 1]


def trickled_head():
    whole = answer(envelope({"http": "http://127.0.0.1:3128", "https": "http://127.0.0.1:3128"}))
    whole = whole.replace(b"Connection: close\r\n", b"X-Padding: " + b"p" * TRICKLE_PIECES + b"\r\nConnection: close\r\n")
    for n in range(len(whole)):
        yield whole[n:n + 1]


@pytest.mark.parametrize("trickle", [trickled_body, trickled_head], ids=lambda f: f.__name__)
def test_a_call_ends_at_its_deadline_however_slowly_the_answer_trickles(stand_in, trickle):
    service = stand_in(trickle, TRICKLE_PAUSE)
    with Client(service.url, parts.USER, parts.PASSWORD, timeout=DEADLINE) as client:
        started = time.monotonic()
        with pytest.raises(ServiceConnectionError) as caught:
            client.fetch()
        elapsed = time.monotonic() - started
    assert caught.value.reason == f"no whole answer within {DEADLINE} s"
    # Far short of the trickle's whole: the call ended at its deadline, not when the answer did.
    assert elapsed < TRICKLE_PIECES * TRICKLE_PAUSE / 4
    assert service.cut_short.wait(parts.START_TIMEOUT)


def huge_content_length():
    yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10737418240\r\n\r\n"
    yield b'{"status":"ok","message":"success","data":[' + b" " * (PIECE - 44)
    for _ in range(ENDLESS // PIECE):
        yield b" " * PIECE


def endless_chunks():
    yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    for _ in range(ENDLESS // PIECE):
        yield b"%x\r\n%s\r\n" % (PIECE, b" " * PIECE)


def endless_chunk_size_line():
    yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    for _ in range(ENDLESS // PIECE):
        yield b"0" * PIECE


TOO_LARGE = f"the answer is larger than {DEFAULT_MAX_ANSWER_BYTES} bytes"


@pytest.mark.parametrize("endless, error", [
    (huge_content_length, TOO_LARGE),
    (endless_chunks, TOO_LARGE),
    (endless_chunk_size_line, "a malformed answer: LineTooLong got more than 65536 bytes when reading chunk size"),
], ids=["huge_content_length", "endless_chunks", "endless_chunk_size_line"])
def test_an_answer_past_the_size_cap_fails_the_call_without_being_read_whole(stand_in, endless, error):
    service = stand_in(endless)
    with Client(service.url, parts.USER, parts.PASSWORD, timeout=SIZE_TIMEOUT) as client:
        started = time.monotonic()
        with pytest.raises(ServiceError) as caught:
            client.query()
        elapsed = time.monotonic() - started
    assert type(caught.value) is ServiceError
    assert caught.value.error == error
    assert elapsed < SIZE_TIMEOUT / 3  # ended by the cap, long before the deadline
    assert service.cut_short.wait(parts.START_TIMEOUT)


def test_the_size_cap_counts_the_whole_answer_head_and_body(stand_in):
    whole = answer(envelope({"http": ["127.0.0.1"] * 1000, "socks5": []}))
    service = stand_in(lambda: [whole])
    for cap, fits in [(len(whole), True), (len(whole) - 1, False), (MIB, True)]:
        with Client(service.url, parts.USER, parts.PASSWORD, timeout=SIZE_TIMEOUT, max_answer_bytes=cap) as client:
            if fits:
                assert client.getips() == {"http": ["127.0.0.1"] * 1000, "socks5": []}
            else:
                with pytest.raises(ServiceError, match=f"larger than {cap} bytes"):
                    client.getips()


PROXIES = {"http": "http://127.0.0.1:3128", "https": "http://127.0.0.1:3128"}
ITEM = {"expire": 60, "expire_time": "2026-12-15 06:00:00", "pk": 1, "proxies": PROXIES}
DEEP = 200_000


def with_item(**members):
    item = {**ITEM, **members}
    return [{k: v for k, v in item.items() if v is not ...}]


WRONG_SHAPES = [
    ("fetch", "200 OK", envelope("http://127.0.0.1:3128"), "fetch: data is text, not an object"),
    ("fetch", "200 OK", envelope(["http://127.0.0.1:3128"]), "fetch: data is a list, not an object"),
    ("fetch", "200 OK", envelope(None), "fetch: data is null, not an object"),
    ("fetch", "200 OK", envelope({"http": PROXIES["http"]}), "fetch: data.https is missing"),
    ("fetch", "200 OK", envelope({"http": 3128, "https": 3128}), "fetch: data.http is a number, not text"),
    ("fetch", "200 OK", "[" * DEEP + "]" * DEEP, "the answer is JSON nested too deep"),
    ("fetch", "200 OK", envelope(None)[:-1].replace("null", "[" * DEEP + "]" * DEEP) + "}",
     "the answer is JSON nested too deep"),
    ("fetch", "500 Internal Server Error", envelope({}, "error", "failure", ["redis: nil"]),
     "the envelope's error is a list, not text"),
    ("fetch", "401 Unauthorized", envelope({}, "error", "failure", {"reason": "no"}),
     "the envelope's error is an object, not text"),
    ("query", "200 OK", envelope(ITEM), "query: data is an object, not a list"),
    ("query", "200 OK", envelope([PROXIES["http"]]), "query: data[0] is text, not an object"),
    ("query", "200 OK", envelope(with_item(proxies=...)), "query: data[0].proxies is missing"),
    ("query", "200 OK", envelope(with_item(proxies=PROXIES["http"])), "query: data[0].proxies is text, not an object"),
    ("query", "200 OK", envelope(with_item(proxies={"https": PROXIES["https"]})), "query: data[0].proxies.http is missing"),
    ("query", "200 OK", envelope(with_item(expire="soon")), "query: data[0].expire is text, not an integer"),
    ("query", "200 OK", envelope(with_item(expire=1.5)), "query: data[0].expire is a number, not an integer"),
    ("query", "200 OK", envelope(with_item(pk=True)), "query: data[0].pk is true or false, not an integer"),
    ("query", "200 OK", envelope(with_item(expire_time=1765778400)), "query: data[0].expire_time is a number, not text"),
    ("query", "200 OK", envelope(with_item(expire_time="tomorrow")),
     "query: data[0].expire_time 'tomorrow' is not YYYY-MM-DD HH:MM:SS"),
    ("getips", "200 OK", envelope(["127.0.0.1"]), "getips: data is a list, not an object"),
    ("getips", "200 OK", envelope({"http": "127.0.0.1", "socks5": []}), "getips: data.http is text, not a list"),
    ("getips", "200 OK", envelope({"http": [], "socks5": [1080]}), "getips: data.socks5[0] is a number, not text"),
]


@pytest.mark.parametrize("call, status, body, error", WRONG_SHAPES,
                         ids=[e if e.startswith(c) else f"{c}: {e}" for c, _, _, e in WRONG_SHAPES])
def test_an_answer_of_the_wrong_shape_raises_service_error_saying_what_was_wrong(stand_in, call, status, body, error):
    service = stand_in(lambda: [answer(body, status)])
    with Client(service.url, parts.USER, parts.PASSWORD, timeout=SIZE_TIMEOUT) as client:
        with pytest.raises(ServiceError) as caught:
            getattr(client, call)()
    assert type(caught.value) is ServiceError
    assert caught.value.error == error
    assert caught.value.status == int(status.split()[0])
