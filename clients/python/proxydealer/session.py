"""Sends every request of a requests.Session through the next proxy of the pool."""

import requests
from requests.adapters import HTTPAdapter


class PoolAdapter(HTTPAdapter):
    """An HTTPAdapter that asks the service for the next proxy before each request it sends.

    The proxies given to send() (from the session or the environment) are replaced: the pool
    decides. socks5 proxies need PySocks (python3-socks).
    """

    def __init__(self, client, scheme="http", pk="0", **kwargs):
        self._client = client
        self._scheme = scheme
        self._pk = pk
        super().__init__(**kwargs)

    def send(self, request, stream=False, timeout=None, verify=True, cert=None, proxies=None):
        proxies = self._client.fetch(self._scheme, self._pk)
        response = super().send(request, stream=stream, timeout=timeout, verify=verify, cert=cert, proxies=proxies)
        response.proxy = proxies["https" if request.url.lower().startswith("https:") else "http"]
        return response


def use_pool(session, client, scheme="http", pk="0", **adapter_kwargs):
    """Mounts a PoolAdapter on session for http:// and https:// URLs; returns session.

    Each response carries the proxy it went through as response.proxy.
    """
    adapter = PoolAdapter(client, scheme, pk, **adapter_kwargs)
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    return session


def pooled_session(client, scheme="http", pk="0", **adapter_kwargs):
    """A new requests.Session whose requests each go through the pool's next proxy."""
    return use_pool(requests.Session(), client, scheme, pk, **adapter_kwargs)
