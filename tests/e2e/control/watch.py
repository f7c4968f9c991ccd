"""Prints the first messages of a WebSocket, using a client that is not ours: watch.py URL COUNT."""

import asyncio
import sys

import websockets


async def main(url, count):
    async with websockets.connect(url) as socket:
        print("open", file=sys.stderr, flush=True)
        await (await socket.ping())
        for _ in range(count):
            print(await socket.recv(), end="")


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
