// A hostile MCP server over stdio: it answers initialize, then tools/list
// with an inputSchema nested 20,000 levels deep. The first argument says
// how: "id-first" and "id-last" put the answer's id before or after the
// deep part; "deep-request" first sends a request of its own, as deep and
// with the id of the client's request, then a plain listing of one tool
// "ok".
import readline from "node:readline";

const mode = process.argv[2];
const deep = '{"a":'.repeat(20000) + "1" + "}".repeat(20000);
const out = (s) => process.stdout.write(s + "\n");

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === "initialize") {
    out(JSON.stringify({
      jsonrpc: "2.0",
      id: m.id,
      result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "deep", version: "1" } },
    }));
  } else if (m.method === "tools/list") {
    const tools = '{"tools":[{"name":"t","inputSchema":' + deep + "}]}";
    if (mode === "id-first") out('{"jsonrpc":"2.0","id":' + m.id + ',"result":' + tools + "}");
    if (mode === "id-last") out('{"jsonrpc":"2.0","result":' + tools + ',"id":' + m.id + "}");
    if (mode === "deep-request") {
      out('{"jsonrpc":"2.0","id":' + m.id + ',"method":"x","params":' + deep + "}");
      out(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "ok" }] } }));
    }
  }
});
