// The official MCP SDK client, driven by a test: one JSON step per input line, one JSON answer
// per output line. Started as `node driver.cjs <folder holding node_modules>`.
//
// Steps:
//   {"op": "connect_stdio", "command": "...", "args": [...], "env": {...}}
//   {"op": "connect_http", "url": "http://127.0.0.1:PORT/mcp", "token": "...", "headers": {...}}
//   (either connect may carry "name": the client name the SDK reports; vv-sdk-test otherwise)
//   {"op": "ping"} | {"op": "list_tools"}
//   {"op": "call_tool", "name": "...", "arguments": {...}, "progress": true, "timeout_ms": N}
//   {"op": "check_schemas", "samples": [{"name": "...", "arguments": {...}}, ...]}: lists the tools,
//     compiles every inputSchema with Ajv (the SDK's own validator) in strict mode and answers
//     {"compiled": [names], "valid": [one verdict per sample]}
//   {"op": "list_changed"}: how many notifications/tools/list_changed arrived so far
//   {"op": "close"}
// Answers: {"ok": true, ...} or {"ok": false, "error": "...", "code": ...}.
'use strict';
const path = require('node:path');
const readline = require('node:readline');
const { createRequire } = require('node:module');

const sdkHome = process.argv[2];
if (!sdkHome) {
  process.stderr.write('usage: node driver.cjs <folder holding node_modules>\n');
  process.exit(2);
}
const sdk = createRequire(path.join(path.resolve(sdkHome), 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { ToolListChangedNotificationSchema } = sdk('@modelcontextprotocol/sdk/types.js');

let client = null;
let negotiated = null;
let listChanged = 0;

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// The client tells HTTP transports the negotiated revision through this hook; stdio has none,
// so one is added to learn what the server agreed to.
function watchProtocol(transport) {
  const original = transport.setProtocolVersion ? transport.setProtocolVersion.bind(transport) : null;
  transport.setProtocolVersion = (version) => {
    negotiated = version;
    if (original) original(version);
  };
  return transport;
}

async function connect(transport, clientName) {
  client = new Client({ name: clientName || 'vv-sdk-test', version: '1.0.0' }, { capabilities: {} });
  listChanged = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => { listChanged += 1; });
  await client.connect(watchProtocol(transport));
  return {
    protocolVersion: negotiated,
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions() ?? null,
  };
}

async function run(step) {
  switch (step.op) {
    case 'connect_stdio':
      return connect(new StdioClientTransport({
        command: step.command, args: step.args || [], env: step.env, stderr: 'ignore',
      }), step.name);
    case 'connect_http': {
      const headers = { ...(step.headers || {}) };
      if (step.token !== undefined) headers.Authorization = 'Bearer ' + step.token;
      return connect(new StreamableHTTPClientTransport(new URL(step.url), { requestInit: { headers } }), step.name);
    }
    case 'ping':
      return { result: await client.ping() };
    case 'list_tools':
      return { result: await client.listTools() };
    case 'call_tool': {
      // With "progress": a progress token is sent and every notification is kept; "timeout_ms"
      // sets the request's time limit (the SDK's default is 60 s).
      const progress = [];
      const options = {};
      if (step.progress) options.onprogress = (p) => progress.push(p);
      if (step.timeout_ms) options.timeout = step.timeout_ms;
      const result = await client.callTool({ name: step.name, arguments: step.arguments || {} }, undefined, options);
      return step.progress ? { result, progress } : { result };
    }
    case 'check_schemas': {
      const Ajv = sdk('ajv');
      const ajv = new Ajv({ strict: true, allErrors: true });
      const { tools } = await client.listTools();
      const validators = {};
      for (const tool of tools) validators[tool.name] = ajv.compile(tool.inputSchema);
      const valid = (step.samples || []).map((s) => {
        const check = validators[s.name];
        if (!check) throw new Error('no such tool ' + s.name);
        return check(s.arguments);
      });
      return { compiled: Object.keys(validators), valid };
    }
    case 'list_changed':
      return { count: listChanged };
    case 'close':
      if (client) await client.close();
      client = null;
      return {};
    default:
      throw new Error('unknown step ' + step.op);
  }
}

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
  if (!line.trim()) return;
  queue = queue.then(async () => {
    try {
      answer({ ok: true, ...(await run(JSON.parse(line))) });
    } catch (e) {
      answer({ ok: false, error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null });
    }
  });
});
lines.on('close', () => {
  queue.then(async () => {
    if (client) await client.close().catch(() => {});
    process.exit(0);
  });
});
