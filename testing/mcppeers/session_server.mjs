// A streamable-HTTP MCP server on the SDK's own server transport, one
// session for each initialize, that answers 404 for a session it no longer
// holds, as the protocol asks: after the session's tool "end-session", after
// a DELETE, or after a restart. Its tool "echo" answers with the message and
// the number of sessions begun. It listens on 127.0.0.1 at PORT (none: any
// free port) and prints "listening <port>" once bound.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const sessions = new Map();
let begun = 0;

const tools = [
  {
    name: "echo",
    description: "Echoes the message",
    inputSchema: { type: "object", properties: { message: { type: "string" } }, required: ["message"] },
  },
  { name: "end-session", description: "Ends the caller's session", inputSchema: { type: "object", properties: {} } },
];

function newSession() {
  const server = new Server({ name: "sessions", version: "1" }, { capabilities: { tools: {} } });
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => {
      sessions.set(id, transport);
      begun++;
    },
    onsessionclosed: (id) => sessions.delete(id),
  });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    if (req.params.name === "end-session") {
      sessions.delete(extra.sessionId);
      return { content: [{ type: "text", text: "ended" }] };
    }
    const message = req.params.arguments?.message ?? "";
    return { content: [{ type: "text", text: `${message} (sessions: ${begun})` }] };
  });
  server.connect(transport);
  return transport;
}

const gone = (res) =>
  res
    .writeHead(404, { "Content-Type": "application/json" })
    .end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));

const httpServer = http.createServer(async (req, res) => {
  const id = req.headers["mcp-session-id"];
  if (id === undefined) {
    if (req.method !== "POST") return res.writeHead(400).end();
    return newSession().handleRequest(req, res);
  }
  const transport = sessions.get(id);
  if (!transport) return gone(res);
  return transport.handleRequest(req, res);
});
httpServer.listen(Number(process.env.PORT || 0), "127.0.0.1", () =>
  console.error("listening " + httpServer.address().port),
);
