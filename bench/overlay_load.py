#!/usr/bin/python3
"""The overlay path bench's one load tool.

  overlay_load.py serve PORT         a service on every address: a connection whose first byte is
                                     "T" is a sink that answers the byte count at the end; "E" is
                                     an echo
  overlay_load.py push ADDR:PORT MIB sends MIB MiB one way; prints "MiB/s"
  overlay_load.py echo ADDR:PORT N   N one-byte round trips; prints "p50_us p99_us"
"""
import socket, struct, sys, threading, time


def serve(port):
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    s.listen(64)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()


def handle(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    kind = c.recv(1)
    if kind == b"T":
        n = 0
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            n += len(b)
        c.sendall(struct.pack(">Q", n))
    elif kind == b"E":
        while True:
            b = c.recv(65536)
            if not b:
                break
            c.sendall(b)
    c.close()


def connect(addr):
    host, port = addr.rsplit(":", 1)
    c = socket.create_connection((host.strip("[]"), int(port)))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def push(addr, mib):
    c = connect(addr)
    block = bytes(1 << 20)
    start = time.perf_counter()
    c.sendall(b"T")
    for _ in range(mib):
        c.sendall(block)
    c.shutdown(socket.SHUT_WR)
    got = b""
    while len(got) < 8:
        b = c.recv(8 - len(got))
        if not b:
            break
        got += b
    took = time.perf_counter() - start
    if len(got) != 8 or struct.unpack(">Q", got)[0] != mib << 20:
        sys.exit("overlay_load: the sink did not count every byte")
    print(f"{mib / took:.1f}")


def echo(addr, n):
    c = connect(addr)
    c.sendall(b"E")
    times = []
    for _ in range(n):
        start = time.perf_counter()
        c.sendall(b"x")
        if c.recv(1) != b"x":
            sys.exit("overlay_load: the echo broke off")
        times.append(time.perf_counter() - start)
    times.sort()
    print(f"{times[len(times) // 2] * 1e6:.0f} {times[int(len(times) * 0.99)] * 1e6:.0f}")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(int(sys.argv[2]))
    elif cmd == "push":
        push(sys.argv[2], int(sys.argv[3]))
    elif cmd == "echo":
        echo(sys.argv[2], int(sys.argv[3]))
