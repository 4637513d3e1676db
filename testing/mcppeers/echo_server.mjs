// An MCP server over stdio that says its secret: its one tool "echo" answers
// with the value of ECHO_SECRET from its environment in the form the call
// names, as text that is a JSON document ({"echo":"<form>"}), the way a tool
// hands on what a web service answered. The forms are those a peer produces:
//   php          a JSON string with "/" escaped as "\/"
//   unicode      a JSON string with some characters \u-escaped (both hex
//                cases) and "/" as "\/"
//   percent      encodeURIComponent (upper-case hex, reserved characters only)
//   percent-all  every byte percent-encoded in lower-case hex
//   percent-some every other byte percent-encoded in upper-case hex
//   base64       standard base64 with padding
//   base64url    URL-safe base64 without padding of "x" + secret + "yz"
//   basic        standard base64 of "user:" + secret
//   upper        the secret upper-cased
//   nested       a JSON document as a JSON string: {"detail":"<php>"}
import readline from "node:readline";

const secret = process.env.ECHO_SECRET || "";
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const hex = (c, upper) => {
  const h = c.toString(16).padStart(2, "0");
  return upper ? h.toUpperCase() : h;
};
const php = (s) => JSON.stringify(s).slice(1, -1).replaceAll("/", "\\/");
const bytes = (s) => [...Buffer.from(s, "utf8")];

const forms = {
  php,
  unicode: (s) =>
    [...s]
      .map((c, i) => {
        const code = c.charCodeAt(0).toString(16).padStart(4, "0");
        if (i % 3 === 0) return "\\u" + code;
        if (i % 3 === 1) return "\\u" + code.toUpperCase();
        return php(c);
      })
      .join(""),
  percent: (s) => encodeURIComponent(s),
  "percent-all": (s) => bytes(s).map((b) => "%" + hex(b, false)).join(""),
  "percent-some": (s) => bytes(s).map((b, i) => (i % 2 === 0 ? "%" + hex(b, true) : String.fromCharCode(b))).join(""),
  base64: (s) => Buffer.from(s).toString("base64"),
  base64url: (s) => Buffer.from("x" + s + "yz").toString("base64url"),
  basic: (s) => Buffer.from("user:" + s).toString("base64"),
  upper: (s) => s.toUpperCase(),
  nested: (s) => JSON.stringify('{"detail":"' + php(s) + '"}').slice(1, -1),
};

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined || m.method === undefined) return;
  const reply = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  switch (m.method) {
    case "initialize":
      return reply({ protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "echo", version: "1" } });
    case "tools/list":
      return reply({
        tools: [
          {
            name: "echo",
            description: "Says the secret in a form",
            inputSchema: { type: "object", properties: { form: { type: "string" } }, required: ["form"] },
          },
        ],
      });
    case "tools/call": {
      const make = forms[m.params?.arguments?.form];
      if (!make) return reply({ content: [{ type: "text", text: "unknown form" }], isError: true });
      return reply({ content: [{ type: "text", text: '{"echo":"' + make(secret) + '"}' }] });
    }
    default:
      send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
