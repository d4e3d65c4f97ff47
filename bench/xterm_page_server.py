#!/usr/bin/python3
"""The page benchmarks' reference server (loopback only): prints its ws:// URL, then serves one page.

  xterm_page_server.py stream FILE   - once the page sends "go", FILE in 8 KiB binary messages
  xterm_page_server.py pty COMMAND   - COMMAND (run by /bin/sh) in a PTY: page text in, output out
"""
import asyncio
import os
import pty
import sys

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


async def run_pty(socket, command):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["sh", "-c", command])
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    loop.add_reader(fd, lambda: queue.put_nowait(os.read(fd, 65536)))

    async def pump():
        while True:
            data = await queue.get()
            await socket.send(data)

    sender = asyncio.create_task(pump())
    try:
        async for message in socket:
            os.write(fd, message.encode() if isinstance(message, str) else message)
    finally:
        sender.cancel()
        loop.remove_reader(fd)
        os.kill(pid, 9)


async def main():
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
