// A streamable-HTTP MCP server that asks outside a call: its tools/call
// sends a ping on the server's own GET stream and answers the call, with
// the client's answer as text, only once that answer has come. With
// --no-stream it answers GET with 405 and every call at once with "plain".
// It prints "listening <port>" once bound to 127.0.0.1.
import http from "node:http";

const noStream = process.argv.includes("--no-stream");
let stream = null;
const whenStream = [];
const waiting = new Map();

const server = http.createServer((req, res) => {
  if (req.method === "GET") {
    if (noStream) return res.writeHead(405).end();
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    res.flushHeaders();
    stream = res;
    for (const f of whenStream.splice(0)) f();
    return;
  }
  if (req.method === "DELETE") return res.writeHead(200).end();
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const m = JSON.parse(body);
    if (m.method === undefined) {
      res.writeHead(202).end();
      const done = waiting.get(m.id);
      waiting.delete(m.id);
      if (done) done(m);
      return;
    }
    if (m.id === undefined) return res.writeHead(202).end();
    const reply = (result) => {
      res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": "s1" });
      res.end(JSON.stringify({ jsonrpc: "2.0", id: m.id, result }));
    };
    if (m.method === "initialize") {
      return reply({ protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "asking", version: "1" } });
    }
    if (m.method !== "tools/call") return reply({});
    if (noStream) return reply({ content: [{ type: "text", text: "plain" }] });
    const ask = () => {
      const id = "ask-" + m.id;
      waiting.set(id, (answer) => reply({ content: [{ type: "text", text: JSON.stringify(answer) }] }));
      stream.write("data: " + JSON.stringify({ jsonrpc: "2.0", id, method: "ping" }) + "\n\n");
    };
    if (stream) ask();
    else whenStream.push(ask);
  });
});
server.listen(0, "127.0.0.1", () => console.error("listening " + server.address().port));
