// An MCP server over stdio that writes lines that are not JSON to its
// standard output. The first argument says how many before it speaks
// JSON-RPC: a number (3 for a banner, 500000 for a flood), or "forever"
// for a peer that never stops and never answers; the second, the line
// (default: plain text). After them it answers initialize, tools/list (one
// tool "echo") and tools/call of it.
import readline from "node:readline";
import { writeSync } from "node:fs";

const count = process.argv[2] === "forever" ? Infinity : Number(process.argv[2] ?? 3);
const line = (process.argv[3] ?? "server starting, please wait... not json at all") + "\n";
const chunk = line.repeat(1024);

// Written synchronously, so that a full pipe holds the writer back and
// nothing piles up in this process.
let left = count;
while (left > 0) {
  const n = Math.min(left, 1024);
  writeSync(1, n === 1024 ? chunk : line.repeat(n));
  left -= n;
}

const out = (m) => writeSync(1, JSON.stringify(m) + "\n");
readline.createInterface({ input: process.stdin }).on("line", (text) => {
  const m = JSON.parse(text);
  if (m.id === undefined) return;
  if (m.method === "initialize") {
    out({
      jsonrpc: "2.0",
      id: m.id,
      result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "junk", version: "1" } },
    });
  } else if (m.method === "tools/list") {
    out({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "echo", inputSchema: { type: "object" } }] } });
  } else if (m.method === "tools/call") {
    out({ jsonrpc: "2.0", id: m.id, result: { content: [{ type: "text", text: "echoed" }] } });
  } else {
    out({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
