"""The exceptions the client raises: one per way a call to the service can fail."""


class ProxyDealerError(Exception):
    """Any failure of a call to the service."""


class EmptyPoolError(ProxyDealerError):
    """The pool's list stayed empty for the service's wait (the service answered "redis: nil")."""

    def __init__(self, scheme="", pk=""):
        self.scheme = scheme
        self.pk = pk
        where = f" proxy:{scheme}:pk_{pk}" if scheme else ""
        super().__init__(f"the proxy pool{where} is empty")


class AuthenticationError(ProxyDealerError):
    """The service refused the credentials (401); message is the service's reason."""

    def __init__(self, message):
        self.message = message
        self.status = 401
        super().__init__(f"authentication refused: {message}")


class ServiceError(ProxyDealerError):
    """The service answered with a failure; error is the envelope's error text."""

    def __init__(self, status, error):
        self.status = status
        self.error = error
        super().__init__(f"service answered {status}: {error}")


class ServiceConnectionError(ProxyDealerError):
    """The service could not be reached, or did not answer within the time-out."""

    def __init__(self, url, reason):
        self.url = url
        self.reason = reason
        super().__init__(f"cannot reach the service at {url}: {reason}")
