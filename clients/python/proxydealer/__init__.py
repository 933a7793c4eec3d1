"""Client of the proxydealer service, a requests adapter using its pool, and (in
proxydealer.scrapy) a Scrapy downloader middleware."""

from .client import Client, Item
from .errors import AuthenticationError, EmptyPoolError, ProxyDealerError, ServiceConnectionError, ServiceError
from .session import PoolAdapter, pooled_session, use_pool

__all__ = [
    "AuthenticationError",
    "Client",
    "EmptyPoolError",
    "Item",
    "PoolAdapter",
    "ProxyDealerError",
    "ServiceConnectionError",
    "ServiceError",
    "pooled_session",
    "use_pool",
]
