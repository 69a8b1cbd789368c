"""One session of the official MCP Python SDK (mcp 2.x): connect, tools/list, then each call of
the scenario, reported as one JSON line on standard output.

Started as `python3 python_session.py <folder the SDK is installed in> '<scenario JSON>'`; the
scenario and the report are those of client2_session.cjs. The modes: "auto" is the SDK's own
default (probe with server/discover, fall back to initialize); a modern revision is the SDK's pin
of it; "2025-11-25" is its legacy handshake; "2025-06-18", which the SDK no longer offers on its
own, is that handshake offering the older revision.
"""

import asyncio
import json
import sys


def main() -> None:
    home, scenario_text = sys.argv[1], sys.argv[2]
    sys.path.insert(0, home)
    scenario = json.loads(scenario_text)
    print(json.dumps(asyncio.run(session(scenario))), flush=True)


async def session(s: dict) -> dict:
    import httpx2
    import mcp.client.session as client_session
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters
    from mcp.client.streamable_http import streamable_http_client
    from mcp_types import Implementation

    mode = s["mode"]
    if mode not in ("auto",) and mode < "2026-07-28":
        client_session.LATEST_HANDSHAKE_VERSION = mode
        mode = "legacy"
    if s["transport"] == "http":
        headers = {} if s.get("token") is None else {"Authorization": "Bearer " + s["token"]}
        server = streamable_http_client(s["url"], http_client=httpx2.AsyncClient(headers=headers))
    else:
        server = StdioServerParameters(command=s["command"], args=s.get("args", []), env=s.get("env"))
    stage = "connect"
    try:
        async with Client(
            server, mode=mode, client_info=Implementation(name=s.get("name", "vv-python"), version="1.0.0")
        ) as client:
            out = {"ok": True, "protocolVersion": client.protocol_version, "calls": []}
            stage = "tools/list"
            listed = await client.list_tools()
            out["tools"] = [t.name for t in listed.tools]
            for call in s.get("calls", []):
                stage = "tools/call " + call["name"]
                r = await client.call_tool(call["name"], call.get("arguments", {}))
                texts = [c.text for c in r.content if getattr(c, "type", "") == "text"]
                out["calls"].append(
                    {
                        "name": call["name"],
                        "isError": bool(r.is_error),
                        "types": [c.type for c in r.content],
                        "text": texts[0] if texts else None,
                    }
                )
            stage = "close"
        return out
    except BaseException as e:  # noqa: BLE001 - the report says what failed, whatever it was
        return {"ok": False, "stage": stage, "error": describe(e)}


def describe(e: BaseException) -> str:
    # anyio task groups wrap the real failure.
    while isinstance(e, BaseExceptionGroup) and e.exceptions:
        e = e.exceptions[0]
    return f"{type(e).__name__}: {e}"


if __name__ == "__main__":
    main()
