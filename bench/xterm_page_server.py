#!/usr/bin/python3
"""The page benchmarks' reference server (loopback only): prints its ws:// URL, then serves one page.

  xterm_page_server.py stream FILE    - once the page sends "go", FILE in 8 KiB binary messages
  xterm_page_server.py pty COLSxROWS  - `cat` in a PTY of that grid, raw and without echo (cat
                                        itself sends each byte back): page text in, output out
"""
import asyncio
import fcntl
import os
import pty
import struct
import sys
import termios
import tty

import websockets

CHUNK = 8192


async def stream(socket, name):
    async for message in socket:
        if message == "go":
            with open(name, "rb") as source:
                while True:
                    block = source.read(CHUNK)
                    if not block:
                        break
                    await socket.send(block)
            return


def spawn_cat(cols, rows):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/cat", ["cat"])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    # The slave's modes, set through the master: raw, no echo, so only cat answers a key.
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return pid, fd


async def run_pty(socket, grid):
    cols, rows = (int(n) for n in grid.split("x"))
    pid, fd = spawn_cat(cols, rows)
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def readable():
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(fd)
        queue.put_nowait(data)

    loop.add_reader(fd, readable)

    async def pump():
        while True:
            data = await queue.get()
            if not data:
                return
            await socket.send(data)

    sender = asyncio.create_task(pump())
    try:
        async for message in socket:
            os.write(fd, message.encode() if isinstance(message, str) else message)
    finally:
        sender.cancel()
        loop.remove_reader(fd)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)


async def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("stream", "pty"):
        sys.exit("usage: xterm_page_server.py stream FILE | pty COLSxROWS")
    mode, arg = sys.argv[1], sys.argv[2]

    async def handler(socket, path=None):
        if mode == "stream":
            await stream(socket, arg)
        else:
            await run_pty(socket, arg)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"ws://127.0.0.1:{port}/", flush=True)
        await asyncio.Future()


asyncio.run(main())
