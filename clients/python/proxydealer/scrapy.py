"""A Scrapy downloader middleware that sends each request through the pool's next proxy.

Enable it before Scrapy's HttpProxyMiddleware (750), which applies request.meta["proxy"]:

    DOWNLOADER_MIDDLEWARES = {"proxydealer.scrapy.ProxyDealerMiddleware": 610}
"""

import logging
import time

from scrapy import signals
from scrapy.core.downloader.handlers.http11 import TunnelError
from scrapy.exceptions import NotConfigured
from scrapy.utils.python import global_object_name
from twisted.internet import reactor
from twisted.internet.defer import inlineCallbacks
from twisted.internet.error import ConnectError, ConnectionLost, DNSLookupError
from twisted.internet.task import deferLater
from twisted.internet.threads import deferToThread
from twisted.web.client import ResponseNeverReceived

from .client import DEFAULT_MAX_ANSWER_BYTES, DEFAULT_TIMEOUT, Client
from .errors import EmptyPoolError, ProxyDealerError

logger = logging.getLogger(__name__)

# Failures of the way to the proxy or of the proxy itself; through a proxy, Scrapy connects only
# to the proxy, so refused, timed-out, unresolvable and dropped connections are the proxy's.
# ConnectError covers ConnectionRefusedError, TCPTimedOutError and the download time-out.
PROXY_FAILURES = (ConnectError, DNSLookupError, ConnectionLost, ResponseNeverReceived, TunnelError)

# Scrapy's downloader speaks to HTTP(S) proxies only.
SUPPORTED_SCHEMES = ("http", "https")

META_PROXY = "proxydealer_proxy"  # the proxy this middleware put in meta["proxy"]
META_RETRY_TIMES = "proxydealer_retry_times"
META_FAILED = "proxydealer_failed_proxies"  # proxies a request failed through, in order


class ProxyDealerMiddleware:
    """Puts the pool's next proxy into meta["proxy"] of every request that has none.

    A request that names meta["proxy"] itself (None included, which means "no proxy") is left
    alone. A request that fails because of its proxy is sent again through the next proxy, up to
    PROXYDEALER_RETRY_TIMES times. The calls to the service run on Twisted's thread pool, so the
    reactor never waits for them; an empty pool is asked again with a growing pause. Any other
    failure of the service fails the request and is counted in proxydealer/service_error.
    """

    def __init__(self, crawler, client, scheme, pk, retry_times, backoff, backoff_max, empty_wait_max):
        self._stats = crawler.stats
        self._client = client
        self._scheme = scheme
        self._pk = pk
        self._retry_times = retry_times
        self._backoff = backoff
        self._backoff_max = backoff_max
        self._empty_wait_max = empty_wait_max

    @classmethod
    def from_crawler(cls, crawler):
        settings = crawler.settings
        url = settings.get("PROXYDEALER_URL")
        if not url:
            raise NotConfigured("PROXYDEALER_URL is not set")
        scheme = settings.get("PROXYDEALER_SCHEME", "http")
        if scheme not in SUPPORTED_SCHEMES:
            raise ValueError(f"PROXYDEALER_SCHEME {scheme!r}: Scrapy can use only {' and '.join(SUPPORTED_SCHEMES)} proxies")
        client = Client(
            url,
            settings.get("PROXYDEALER_USER", ""),
            settings.get("PROXYDEALER_PASSWORD", ""),
            timeout=settings.getfloat("PROXYDEALER_TIMEOUT", DEFAULT_TIMEOUT),
            max_answer_bytes=settings.getint("PROXYDEALER_MAX_ANSWER_BYTES", DEFAULT_MAX_ANSWER_BYTES),
        )
        middleware = cls(
            crawler,
            client,
            scheme,
            str(settings.get("PROXYDEALER_PK", "0")),
            retry_times=settings.getint("PROXYDEALER_RETRY_TIMES", 3),
            backoff=settings.getfloat("PROXYDEALER_EMPTY_BACKOFF", 1.0),
            backoff_max=settings.getfloat("PROXYDEALER_EMPTY_BACKOFF_MAX", 30.0),
            empty_wait_max=settings.getfloat("PROXYDEALER_EMPTY_WAIT_MAX", 300.0),
        )
        crawler.signals.connect(middleware.spider_closed, signal=signals.spider_closed)
        return middleware

    def spider_closed(self, spider):
        self._client.close()

    def process_request(self, request, spider):
        if "proxy" in request.meta:
            return None
        return self._assign(request)

    @inlineCallbacks
    def _assign(self, request):
        proxies = yield self._next_proxy(request)
        url = proxies["https" if request.url.lower().startswith("https:") else "http"]
        request.meta["proxy"] = url
        request.meta[META_PROXY] = url
        self._stats.inc_value("proxydealer/fetch")
        return None

    @inlineCallbacks
    def _next_proxy(self, request):
        delay = self._backoff
        started = time.monotonic()
        while True:
            try:
                return (yield deferToThread(self._client.fetch, self._scheme, self._pk))
            except EmptyPoolError:
                self._stats.inc_value("proxydealer/pool_empty")
                waited = time.monotonic() - started
                if waited >= self._empty_wait_max:
                    logger.error("Proxy pool empty for %.0fs, giving up %s", waited, request)
                    raise
                logger.warning("Proxy pool proxy:%s:pk_%s is empty; asking again in %.1fs", self._scheme, self._pk, delay)
                yield deferLater(reactor, delay, lambda: None)
                delay = min(delay * 2, self._backoff_max)
            except ProxyDealerError as e:
                self._stats.inc_value("proxydealer/service_error")
                self._stats.inc_value(f"proxydealer/service_error/{type(e).__name__}")
                logger.error("No proxy for %s: %s", request, e)
                raise

    def process_exception(self, request, exception, spider):
        proxy = request.meta.get(META_PROXY)
        if proxy is None or request.meta.get("proxy") != proxy or not isinstance(exception, PROXY_FAILURES):
            return None
        reason = global_object_name(exception.__class__)
        retries = request.meta.get(META_RETRY_TIMES, 0) + 1
        if retries > self._retry_times:
            self._stats.inc_value("proxydealer/retry/max_reached")
            logger.warning("Gave up %s after %d proxies failed; last %s: %s", request, retries, proxy, exception)
            return None
        self._stats.inc_value("proxydealer/retry/count")
        self._stats.inc_value(f"proxydealer/retry/reason_count/{reason}")
        logger.debug("Retrying %s through the next proxy (%s failed: %s)", request, proxy, exception)
        retry = request.copy()
        del retry.meta["proxy"]
        del retry.meta[META_PROXY]
        retry.meta[META_RETRY_TIMES] = retries
        retry.meta[META_FAILED] = request.meta.get(META_FAILED, []) + [proxy]
        retry.dont_filter = True
        return retry
