#!/usr/bin/python3
"""A device as a child process of a test: it plays the gate's header line on a raw loopback socket,
then speaks WebSocket (python3-websockets) on the same socket.

    device_client.py PORT TARGET [--deflate]

stdin: the header line first, then one text to send per line; a line "CLOSE" closes the link.
stdout, one line per message: "T <bytes> <text>" for a text frame, "B <bytes> <text>" for a binary
frame (with its raw-deflate payload restored), "BAD <why>" for a frame of the wrong kind for its
size, and "EOF" once the host ended the link.
"""

import asyncio
import os
import socket
import sys
import zlib

import websockets

# With deflate asked for, texts of this size or more come as binary frames.
DEFLATE_FROM = 2048


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def pump_stdin(ws):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        line = line.rstrip("\n")
        if line == "CLOSE":
            await ws.close()
            return
        try:
            await ws.send(line)
        except websockets.ConnectionClosed:
            return


async def main():
    port = int(sys.argv[1])
    target = sys.argv[2]
    deflate = "--deflate" in sys.argv[3:]
    header = sys.stdin.readline()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(header.encode())
    ws = await websockets.connect("ws://h" + target, sock=sock, compression=None, max_size=None,
                                  ping_interval=None, close_timeout=60)
    sender = asyncio.ensure_future(pump_stdin(ws))
    try:
        async for message in ws:
            if isinstance(message, str):
                size = len(message.encode())
                if deflate and size >= DEFLATE_FROM:
                    say(f"BAD a text frame of {size} bytes")
                say(f"T {size} {message}")
            else:
                text = zlib.decompress(message, -15).decode()
                size = len(text.encode())
                if not deflate or size < DEFLATE_FROM:
                    say(f"BAD a binary frame of {size} bytes")
                say(f"B {size} {text}")
    except websockets.ConnectionClosed:
        pass
    sender.cancel()
    say("EOF")
    # The stdin reader may still wait on its thread: leave without joining it.
    os._exit(0)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except (OSError, websockets.InvalidHandshake) as e:
        say(f"ERROR {e}")
        os._exit(1)
