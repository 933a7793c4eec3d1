"""Free loopback ports for the deploy tests."""

import random
import socket


def free_port():
    """A loopback port nobody listens on, below the kernel's range for outgoing connections, so
    that no client socket takes it before its server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low <= 11000:
        low = 32768
    for port in random.sample(range(10000, low), 100):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port found")
