// Checks capture.js against stand-ins for the page, html2canvas and jsPDF.
// Run with: node --test script/capture.test.js
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const source = fs.readFileSync(path.join(__dirname, "capture.js"), "utf8");

function element(style, rect, kids) {
  const attrs = {};
  if (style !== undefined) attrs.style = style;
  return {
    attrs,
    style: {},
    children: kids || [],
    scrollWidth: 0,
    scrollHeight: 0,
    computed: {},
    rect: rect || { right: 0, bottom: 0 },
    getAttribute(n) {
      return n in this.attrs ? this.attrs[n] : null;
    },
    setAttribute(n, v) {
      this.attrs[n] = String(v);
    },
    removeAttribute(n) {
      delete this.attrs[n];
    },
    getBoundingClientRect() {
      return this.rect;
    },
  };
}

function fakeCanvas(width, height) {
  const c = {
    width,
    height,
    ops: [],
    ctx: null,
    getContext() {
      return c.ctx;
    },
    toBlob(cb, type) {
      cb(c.blobResult === undefined ? new Blob(["png"], { type }) : c.blobResult);
    },
    toDataURL(type, q) {
      return `data:${type};q=${q};h=${c.height}`;
    },
  };
  c.ctx = {
    fillRect() {
      c.ops.push("fill:" + c.ctx.fillStyle);
    },
    drawImage(...args) {
      c.ops.push(args.slice(1));
    },
  };
  return c;
}

// A page whose body holds the given children, with html2canvas giving a
// canvas of canvasW x canvasH.
function page({ kids = [], canvasW = 190, canvasH = 100, withJsPDF = true, withCanvas = true, output, noContext, framed } = {}) {
  const root = element("overflow: hidden");
  const body = element(undefined, null, kids);
  body.computed.backgroundColor = "rgba(0, 0, 0, 0)";
  const log = { html2canvas: [], pages: 1, images: [], slices: [], scrolls: [] };
  const win = {
    scrollX: 5,
    scrollY: 40,
    scrollTo(x, y) {
      log.scrolls.push([x, y]);
    },
    requestAnimationFrame(cb) {
      setImmediate(cb);
    },
    getComputedStyle(el) {
      return Object.assign({ display: "block", position: "static", marginRight: "0px", marginBottom: "0px" }, el.computed);
    },
  };
  if (withCanvas) {
    win.html2canvas = async (target, opts) => {
      log.html2canvas.push({ target, opts, rootStyle: { ...root.style } });
      return fakeCanvas(canvasW, canvasH);
    };
  }
  if (withJsPDF) {
    win.jspdf = {
      jsPDF: function (opts) {
        log.pdfOptions = opts;
        this.addPage = () => log.pages++;
        this.addImage = (...args) => log.images.push(args);
        this.output = (kind) => (output !== undefined ? output : new Blob(["%PDF"], { type: "application/pdf" }));
      },
    };
  }
  const documentStub = {
    documentElement: root,
    body,
    fonts: { ready: Promise.resolve() },
    createElement(tag) {
      assert.strictEqual(tag, "canvas");
      const c = fakeCanvas(0, 0);
      if (noContext) c.ctx = null;
      log.slices.push(c);
      return c;
    },
  };
  if (framed) {
    win.parent = framed;
    win.listeners = [];
    win.addEventListener = (type, fn) => {
      assert.strictEqual(type, "message");
      win.listeners.push(fn);
    };
  } else {
    win.parent = win;
  }
  const ctx = { window: win, document: documentStub, Blob, Promise, Math, Error, String, parseFloat, isFinite };
  vm.runInNewContext(source, ctx);
  return { capture: win.__previewCapture, log, root, body, win };
}

test("png renders the whole content and restores the page", async () => {
  const kids = [
    element(undefined, { right: 300, bottom: 200 }),
    element(undefined, { right: 900, bottom: 5000 }),
    element(undefined, { right: 2000, bottom: 9000 }),
  ];
  kids[0].computed = { marginRight: "10px", marginBottom: "20.5px" };
  kids[1].computed = { display: "none" };
  kids[2].computed = { position: "fixed" };
  const p = page({ kids });
  const blob = await p.capture.png();
  assert.strictEqual(blob.type, "image/png");
  const call = p.log.html2canvas[0];
  assert.strictEqual(call.target, p.body);
  assert.deepStrictEqual(call.rootStyle, { overflow: "visible", height: "auto", maxHeight: "none" });
  assert.deepStrictEqual({ ...call.opts }, {
    scale: 2,
    useCORS: true,
    logging: false,
    backgroundColor: "#ffffff",
    scrollX: 0,
    scrollY: 0,
    x: 0,
    y: 0,
    width: 315,
    height: 261,
    windowWidth: 315,
    windowHeight: 261,
  });
  assert.strictEqual(p.root.getAttribute("style"), "overflow: hidden");
  assert.strictEqual(p.body.getAttribute("style"), null);
  assert.deepStrictEqual(p.log.scrolls, [[0, 0], [5, 40]]);
});

test("an empty body falls back to the scroll size", async () => {
  const p = page();
  p.root.scrollWidth = 640;
  p.body.scrollHeight = 480.2;
  p.body.computed.backgroundColor = "rgb(1, 2, 3)";
  await p.capture.png();
  const opts = p.log.html2canvas[0].opts;
  assert.strictEqual(opts.width, 640);
  assert.strictEqual(opts.height, 481);
  assert.strictEqual(opts.backgroundColor, "rgb(1, 2, 3)");
});

test("missing libraries and failed exports are reported", async () => {
  const none = page({ withCanvas: false });
  await assert.rejects(none.capture.png(), { message: "html2canvas is not loaded" });
  await assert.rejects(page({ withJsPDF: false }).capture.pdf(), { message: "jspdf is not loaded" });
  await assert.rejects(page({ canvasW: 0, canvasH: 7 }).capture.pdf(), { message: "canvas size is invalid: 0x7" });
  await assert.rejects(page({ output: "text" }).capture.pdf(), { message: "pdf output is not a blob: string" });
});

test("png without a blob fails in the page's words", async () => {
  const p = page();
  p.win.html2canvas = async () => {
    const c = fakeCanvas(10, 10);
    c.blobResult = null;
    return c;
  };
  await assert.rejects(p.capture.png(), { message: "导出图片失败" });
});

test("a canvas of exactly one page height gives one page", async () => {
  const p = page({ canvasW: 190, canvasH: 277 });
  const blob = await p.capture.pdf();
  assert.strictEqual(blob.type, "application/pdf");
  assert.deepStrictEqual({ ...p.log.pdfOptions }, { orientation: "portrait", unit: "mm", format: "a4" });
  assert.strictEqual(p.log.pages, 1);
  assert.strictEqual(p.log.images.length, 1);
  assert.deepStrictEqual(p.log.images[0], ["data:image/jpeg;q=0.82;h=277", "JPEG", 10, 10, 190, 277]);
  assert.deepStrictEqual(p.log.slices[0].ops[0], "fill:#ffffff");
});

test("one pixel more starts a second page with a one-pixel slice", async () => {
  const p = page({ canvasW: 380, canvasH: 555 });
  await p.capture.pdf();
  assert.strictEqual(p.log.pages, 2);
  assert.strictEqual(p.log.slices.length, 2);
  assert.strictEqual(p.log.slices[1].height, 1);
  assert.deepStrictEqual(p.log.slices[1].ops[1], [0, 554, 380, 1, 0, 0, 380, 1]);
  assert.deepStrictEqual(p.log.images[1], ["data:image/jpeg;q=0.82;h=1", "JPEG", 10, 10, 190, 0.5]);
});

test("a canvas without a 2D context fails", async () => {
  await assert.rejects(page({ noContext: true }).capture.pdf(), { message: "无法创建画布" });
});

// The panel's stand-in: a parent window that keeps what the page posts.
function parentWindow() {
  const got = [];
  let wake = null;
  return {
    got,
    postMessage(msg, target, transfer) {
      got.push({ msg, target, transfer });
      if (wake) wake();
    },
    next(n) {
      return new Promise((resolve) => {
        const check = () => (got.length >= n ? resolve(got[n - 1]) : (wake = check));
        check();
      });
    },
  };
}

test("a framed page says it is ready and answers its parent's asks by message", async () => {
  const parent = parentWindow();
  const p = page({ framed: parent });
  assert.deepStrictEqual({ ...parent.got[0].msg }, { type: "halvora.preview.ready" });
  assert.strictEqual(parent.got[0].target, "*");
  const app = "http://127.0.0.1:3000";
  const ask = (data, source = parent) => p.win.listeners.forEach((fn) => fn({ source, data, origin: app }));

  ask({ type: "halvora.preview.capture", id: "a1", kind: "png" });
  const png = await parent.next(2);
  assert.strictEqual(png.msg.type, "halvora.preview.captured");
  assert.strictEqual(png.msg.id, "a1");
  assert.strictEqual(png.msg.ok, true);
  assert.strictEqual(png.target, app);
  assert.strictEqual(Buffer.from(png.msg.bytes).toString(), "png");
  assert.strictEqual(png.transfer.length, 1);
  assert.strictEqual(png.transfer[0], png.msg.bytes);

  p.win.jspdf = undefined;
  ask({ type: "halvora.preview.capture", id: "b2", kind: "pdf" });
  const failed = await parent.next(3);
  assert.deepStrictEqual({ ...failed.msg }, { type: "halvora.preview.captured", id: "b2", ok: false, error: "jspdf is not loaded" });

  // Asks from any other window, or of another shape, are not answered.
  for (const [data, source] of [
    [{ type: "halvora.preview.capture", id: "c", kind: "png" }, {}],
    [{ type: "halvora.preview.capture", id: 7, kind: "png" }, parent],
    [{ type: "halvora.preview.capture", id: "c", kind: "html" }, parent],
    [{ type: "other", id: "c", kind: "png" }, parent],
    ["halvora.preview.capture", parent],
    [null, parent],
  ]) {
    ask(data, source);
  }
  // A sound ask after them is the next one answered, and the only
  // capture that ran beside the two asked before.
  ask({ type: "halvora.preview.capture", id: "d4", kind: "png" });
  const last = await parent.next(4);
  assert.strictEqual(last.msg.id, "d4");
  assert.strictEqual(p.log.html2canvas.length, 3);
});

test("a page opened on its own posts nothing", () => {
  const p = page();
  assert.strictEqual(p.win.listeners, undefined);
});
