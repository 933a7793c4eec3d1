#!/usr/bin/env python3
# One burst: opens N connections to 127.0.0.1:PORT, sends one request on each, reads every
# answer while all stay open, then closes them all. Prints how many answers were 200.
import selectors
import socket
import sys


def burst(port: int, count: int, path: str, auth: str) -> int:
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n\r\n").encode()
    socks = []
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    sel = selectors.DefaultSelector()
    for s in socks:
        s.sendall(request)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, bytearray())
    ok = 0
    pending = count
    while pending:
        events = sel.select(timeout=30)
        if not events:
            raise SystemExit(f"burst: {pending} answers missing after 30 s")
        for key, _ in events:
            buf = key.data
            chunk = key.fileobj.recv(65536)
            buf += chunk
            head_end = buf.find(b"\r\n\r\n")
            if chunk and head_end < 0:
                continue
            length = 0
            for line in bytes(buf[:head_end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if chunk and len(buf) < head_end + 4 + length:
                continue
            if buf.startswith(b"HTTP/1.1 200"):
                ok += 1
            sel.unregister(key.fileobj)
            pending -= 1
    for s in socks:
        s.close()
    return ok


if __name__ == "__main__":
    port, count, path, auth = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    print(burst(port, count, path, auth))
