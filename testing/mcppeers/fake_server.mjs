// A scripted MCP server over stdio for the client's own tests: a banner line
// that is not JSON, a tool listing in two pages, and a tools/call that first
// sends a notification, pings the client and asks it for roots, then answers
// with what it was sent and what the client answered. With --no-tools it
// lists none.
import readline from "node:readline";

const noTools = process.argv.includes("--no-tools");
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const waiting = new Map();
let nextId = 1000;
const ask = (method) =>
  new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    send({ jsonrpc: "2.0", id, method });
  });

process.stdout.write("fake server ready (not json)\n");
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.method === undefined) {
    const done = waiting.get(m.id);
    waiting.delete(m.id);
    if (done) done(m);
    return;
  }
  if (m.id === undefined) return;
  switch (m.method) {
    case "initialize":
      send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "fake", version: "1" }, params: m.params } });
      break;
    case "tools/list": {
      const second = m.params && m.params.cursor === "page-2";
      const result = noTools
        ? { tools: [] }
        : second
        ? { tools: [{ name: "b", description: "B" }] }
        : { tools: [{ name: "a", inputSchema: { type: "object", properties: {} } }], nextCursor: "page-2" };
      send({ jsonrpc: "2.0", id: m.id, result });
      break;
    }
    case "tools/call":
      send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hello" } });
      Promise.all([ask("ping"), ask("roots/list")]).then(([pong, roots]) => {
        const text = JSON.stringify({ params: m.params, pong, roots });
        send({ jsonrpc: "2.0", id: m.id, result: { content: [{ type: "text", text }] } });
      });
      break;
    default:
      send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
