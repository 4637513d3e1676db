// The reference SDK's client, timed the way mcp_bench times ours: after
// initialize and a warm-up, `calls` echo calls spread over `callers`
// concurrent callers. Prints one JSON line: calls per second, p50 and p99
// in milliseconds.
//   node bench_client.mjs stdio <node> <script> <callers> <calls>
//   node bench_client.mjs http <url> <callers> <calls>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, ...rest] = process.argv.slice(2);
let transport, callers, calls;
if (kind === "stdio") {
  const [node, script, c, n] = rest;
  transport = new StdioClientTransport({ command: node, args: [script, "stdio"], stderr: "ignore" });
  callers = Number(c);
  calls = Number(n);
} else {
  const [url, c, n] = rest;
  transport = new StreamableHTTPClientTransport(new URL(url));
  callers = Number(c);
  calls = Number(n);
}
const client = new Client({ name: "bench", version: "0.1.0" }, { capabilities: {} });
await client.connect(transport);
const echo = (i) => client.callTool({ name: "echo", arguments: { message: "m" + i } });
for (let i = 0; i < 50; i++) await echo(i);
const lat = [];
let next = 0;
const start = performance.now();
await Promise.all(
  Array.from({ length: callers }, async () => {
    while (next < calls) {
      const i = next++;
      const t = performance.now();
      await echo(i);
      lat.push(performance.now() - t);
    }
  }),
);
const secs = (performance.now() - start) / 1000;
lat.sort((a, b) => a - b);
const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
console.log(JSON.stringify({ calls_per_sec: calls / secs, p50_ms: q(0.5), p99_ms: q(0.99) }));
await client.close();
