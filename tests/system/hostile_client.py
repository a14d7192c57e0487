#!/usr/bin/python3
"""Holds a port as a hostile client would: IDLE connections that send nothing and SLOW ones that send a
request head without its end, each opened again when the other side closes it, for SECONDS.
usage: hostile_client.py PORT IDLE SLOW SECONDS"""
import resource, selectors, socket, sys, time

port, idle, slow, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, idle + slow + 256)), hard))
sel = selectors.DefaultSelector()


def connect(is_slow):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if is_slow:
            s.sendall(b"GET /livez HTTP/1.1\r\nHost: x\r\n")
        s.setblocking(False)
    except OSError:
        return False
    sel.register(s, selectors.EVENT_READ, is_slow)
    return True


waiting = [False] * idle + [True] * slow
end = time.monotonic() + seconds
while time.monotonic() < end:
    waiting = [w for w in waiting if not connect(w)]
    for key, _ in sel.select(timeout=0.2 if waiting else 1):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            waiting.append(key.data)
