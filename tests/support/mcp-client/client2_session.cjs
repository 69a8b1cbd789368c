// One session of the official TypeScript client package (npm @modelcontextprotocol/client 2.x):
// connect, tools/list, then each call of the scenario, reported as one JSON line.
// Started as `node client2_session.cjs <folder holding node_modules> '<scenario JSON>'`.
//
// Scenario: {"transport": "http", "url": "...", "token": "..."} or {"transport": "stdio",
// "command": "...", "args": [...], "env": {...}}, plus "mode" ("auto": probe with
// server/discover and fall back to initialize; a modern revision: pinned to it; a legacy
// revision: the initialize handshake offering exactly that one), "name" (the client's name) and
// "calls": [{"name": "...", "arguments": {...}}].
// Report: {"ok": true, "protocolVersion", "tools": [names], "calls": [{"name", "isError", "types",
// "text"}]} or {"ok": false, "stage", "error"}.
'use strict';
const path = require('node:path');
const { createRequire } = require('node:module');

const [home, scenarioText] = process.argv.slice(2);
if (!home || !scenarioText) {
  process.stderr.write('usage: node client2_session.cjs <folder holding node_modules> <scenario JSON>\n');
  process.exit(2);
}
const sdk = createRequire(path.join(path.resolve(home), 'package.json'));
const { Client, StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/client');
const { StdioClientTransport } = sdk('@modelcontextprotocol/client/stdio');

function report(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

async function main() {
  const s = JSON.parse(scenarioText);
  const options = { capabilities: {} };
  if (s.mode === 'auto') options.versionNegotiation = { mode: 'auto' };
  else if (s.mode >= '2026-07-28') options.versionNegotiation = { mode: { pin: s.mode } };
  else options.supportedProtocolVersions = [s.mode];
  const client = new Client({ name: s.name || 'vv-client2', version: '1.0.0' }, options);
  const transport = s.transport === 'http'
    ? new StreamableHTTPClientTransport(new URL(s.url), {
      requestInit: { headers: s.token === undefined ? {} : { Authorization: 'Bearer ' + s.token } },
    })
    : new StdioClientTransport({ command: s.command, args: s.args || [], env: s.env, stderr: 'ignore' });
  let stage = 'connect';
  try {
    await client.connect(transport);
    const out = { ok: true, protocolVersion: client.getNegotiatedProtocolVersion() ?? null, calls: [] };
    stage = 'tools/list';
    const { tools } = await client.listTools();
    out.tools = tools.map((t) => t.name);
    for (const call of s.calls || []) {
      stage = 'tools/call ' + call.name;
      const r = await client.callTool({ name: call.name, arguments: call.arguments || {} });
      const text = (r.content || []).find((c) => c.type === 'text');
      out.calls.push({
        name: call.name, isError: !!r.isError, types: (r.content || []).map((c) => c.type), text: text ? text.text : null,
      });
    }
    stage = 'close';
    await client.close();
    report(out);
  } catch (e) {
    report({ ok: false, stage, error: String(e && e.message ? e.message : e) });
    await client.close().catch(() => {});
  }
}

main().then(() => process.exit(0), (e) => {
  report({ ok: false, stage: 'driver', error: String(e) });
  process.exit(0);
});
