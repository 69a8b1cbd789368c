#!/usr/bin/python3
"""An independent WebSocket peer for the client's tests, on Debian's python3-websockets.

Serves scripted scenarios on 127.0.0.1 (plain, or TLS with --cert/--key), one per request path:

  /echo       sends every message back as it came (text as text, binary as binary)
  /fragments  sends one text message in three fragments with a ping between the first two,
              waits for the matching pong, then sends "pong <ping payload>"
  /close1001  closes with status 1001 and reports the status the client answered with

Prints "PORT <n>" once it listens (port 0 picks a free one), and "CLOSE-ANSWER <code>" when a
/close1001 client answered. Runs until it is terminated. The library refuses unmasked client
frames, so a working exchange also shows that the client masks what it sends.
"""

import argparse
import asyncio
import ssl
import sys

import websockets

PING_PAYLOAD = b"are-you-there"


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def fragments(ws):
    pong_waiter = None

    async def parts():
        nonlocal pong_waiter
        yield "alpha-"
        pong_waiter = await ws.ping(PING_PAYLOAD)
        yield "beta-"
        yield "gamma"

    await ws.send(parts())
    try:
        # Resolves only for a pong that carries the ping's payload.
        await asyncio.wait_for(pong_waiter, 10)
        await ws.send("pong " + PING_PAYLOAD.decode())
    except asyncio.TimeoutError:
        await ws.send("no pong")
    await ws.wait_closed()


async def close1001(ws):
    await ws.close(code=1001, reason="going away")
    code = ws.close_rcvd.code if ws.close_rcvd is not None else "none"
    print(f"CLOSE-ANSWER {code}", flush=True)


ROUTES = {"/echo": echo, "/fragments": fragments, "/close1001": close1001}


async def handler(ws, path):
    route = ROUTES.get(path.split("?")[0])
    if route is None:
        await ws.close(code=1008, reason="unknown scenario")
        return
    try:
        await route(ws)
    except websockets.ConnectionClosed:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context, compression=None,
                                max_size=1 << 24) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
