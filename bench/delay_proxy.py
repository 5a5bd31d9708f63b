#!/usr/bin/env python3
"""A TCP relay that holds every request back for a while: the time to the
first byte of a response on a distant server, in front of a loopback nginx.

    delay_proxy.py LISTEN_PORT UPSTREAM_PORT DELAY_MS

Listens on 127.0.0.1:LISTEN_PORT and relays each connection to
127.0.0.1:UPSTREAM_PORT. Every piece the client sends (an HTTP request, in
practice) reaches the server DELAY_MS later; the answer flows back at once.
Prints "ready" on standard output once it listens.
"""

import asyncio
import sys

CHUNK = 256 * 1024


async def relay(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, delay: float) -> None:
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            if delay:
                await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except ConnectionError:
            pass


async def serve(listen_port: int, upstream_port: int, delay: float) -> None:
    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(relay(client_reader, server_writer, delay),
                             relay(server_reader, client_writer, 0))

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, backlog=128)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main() -> None:
    listen_port, upstream_port, delay_ms = (int(x) for x in sys.argv[1:4])
    try:
        asyncio.run(serve(listen_port, upstream_port, delay_ms / 1000))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
