#!/usr/bin/python3
"""The page benchmark's reference server (loopback only): prints its ws:// URL, then, once the page
sends "go", streams FILE to it in 8 KiB binary messages.

  xterm_page_server.py stream FILE
"""
import asyncio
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


async def main():
    mode, arg = sys.argv[1], sys.argv[2]

    if mode != "stream":
        sys.exit("usage: xterm_page_server.py stream FILE")

    async def handler(socket, path=None):
        await stream(socket, arg)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"ws://127.0.0.1:{port}/", flush=True)
        await asyncio.Future()


asyncio.run(main())
