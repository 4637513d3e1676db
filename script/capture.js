// Page capture for agent previews. Served into every preview page after
// html2canvas and jsPDF; it places on the page's window
//   window.__previewCapture.png()  -> Promise<Blob> (image/png)
//   window.__previewCapture.pdf()  -> Promise<Blob> (application/pdf, A4)
// Both render the whole page, not only the part in view. The preview panel
// is on another origin and cannot call them: it asks by message ({type: "halvora.preview.capture", id, kind: "png" | "pdf"}) and
// gets the file's bytes back ({type: "halvora.preview.captured", id, ok,
// bytes | error}). "halvora.preview.ready" tells the panel the page can be
// asked.
(function () {
  "use strict";

  // A4 upright, in millimetres, with a 10 mm margin on every side.
  var PAGE_W = 210;
  var PAGE_H = 297;
  var MARGIN = 10;
  var AREA_W = PAGE_W - 2 * MARGIN;
  var AREA_H = PAGE_H - 2 * MARGIN;
  var JPEG_QUALITY = 0.82;

  function nextFrame() {
    return new Promise(function (resolve) {
      window.requestAnimationFrame(function () {
        resolve();
      });
    });
  }

  function px(value) {
    var n = parseFloat(value);
    return isFinite(n) ? n : 0;
  }

  // The extent of the content: the farthest right and bottom edges of the
  // body's visible, non-fixed children, margins included.
  function contentExtent(body) {
    var right = 0;
    var bottom = 0;
    if (!body) return { width: 0, height: 0 };
    var kids = body.children || [];
    for (var i = 0; i < kids.length; i++) {
      var el = kids[i];
      var cs = window.getComputedStyle(el);
      if (cs.display === "none" || cs.position === "fixed") continue;
      var r = el.getBoundingClientRect();
      right = Math.max(right, r.right + window.scrollX + px(cs.marginRight));
      bottom = Math.max(bottom, r.bottom + window.scrollY + px(cs.marginBottom));
    }
    return { width: right, height: bottom };
  }

  function pageBackground(el) {
    var bg = el ? window.getComputedStyle(el).backgroundColor : "";
    if (!bg || bg === "transparent" || bg === "rgba(0, 0, 0, 0)") return "#ffffff";
    return bg;
  }

  async function renderPage() {
    if (typeof window.html2canvas !== "function") {
      throw new Error("html2canvas is not loaded");
    }
    var doc = document.documentElement;
    var body = document.body;
    var saved = {
      rootStyle: doc.getAttribute("style"),
      bodyStyle: body ? body.getAttribute("style") : null,
      x: window.scrollX,
      y: window.scrollY,
    };
    try {
      [doc, body].forEach(function (el) {
        if (!el) return;
        el.style.overflow = "visible";
        el.style.height = "auto";
        el.style.maxHeight = "none";
      });
      window.scrollTo(0, 0);
      await nextFrame();
      await nextFrame();

      var ext = contentExtent(body);
      var width = ext.width > 1 ? ext.width : Math.max(doc.scrollWidth, body ? body.scrollWidth : 0);
      var height = ext.height > 1 ? ext.height : Math.max(doc.scrollHeight, body ? body.scrollHeight : 0);
      width = Math.max(1, Math.ceil(width));
      height = Math.max(1, Math.ceil(height));

      if (document.fonts && document.fonts.ready) {
        await document.fonts.ready;
      }
      var target = body || doc;
      return await window.html2canvas(target, {
        scale: 2,
        useCORS: true,
        logging: false,
        backgroundColor: pageBackground(target),
        scrollX: 0,
        scrollY: 0,
        x: 0,
        y: 0,
        width: width,
        height: height,
        windowWidth: width,
        windowHeight: height,
      });
    } finally {
      restoreStyle(doc, saved.rootStyle);
      if (body) restoreStyle(body, saved.bodyStyle);
      window.scrollTo(saved.x, saved.y);
    }
  }

  function restoreStyle(el, value) {
    if (value === null || value === undefined) {
      el.removeAttribute("style");
    } else {
      el.setAttribute("style", value);
    }
  }

  function typeName(v) {
    if (v === null) return "null";
    if (typeof v !== "object") return typeof v;
    return (v.constructor && v.constructor.name) || "object";
  }

  async function png() {
    var canvas = await renderPage();
    var blob = await new Promise(function (resolve) {
      canvas.toBlob(resolve, "image/png");
    });
    if (!blob) throw new Error("导出图片失败");
    return blob;
  }

  async function pdf() {
    var canvas = await renderPage();
    var lib = window.jspdf;
    if (!lib || typeof lib.jsPDF !== "function") {
      throw new Error("jspdf is not loaded");
    }
    if (!canvas.width || !canvas.height) {
      throw new Error("canvas size is invalid: " + canvas.width + "x" + canvas.height);
    }
    var out = new lib.jsPDF({ orientation: "portrait", unit: "mm", format: "a4" });
    var pxPerMm = canvas.width / AREA_W;
    var pagePx = AREA_H * pxPerMm;

    // Top to bottom, one page-high slice per page, each on white.
    for (var top = 0, page = 0; top < canvas.height; top += pagePx, page++) {
      var sliceH = Math.min(pagePx, canvas.height - top);
      var slice = document.createElement("canvas");
      slice.width = canvas.width;
      slice.height = Math.max(1, Math.ceil(sliceH));
      var ctx = slice.getContext("2d");
      if (!ctx) throw new Error("无法创建画布");
      ctx.fillStyle = "#ffffff";
      ctx.fillRect(0, 0, slice.width, slice.height);
      ctx.drawImage(canvas, 0, top, canvas.width, sliceH, 0, 0, canvas.width, sliceH);
      if (page > 0) out.addPage();
      out.addImage(slice.toDataURL("image/jpeg", JPEG_QUALITY), "JPEG", MARGIN, MARGIN, AREA_W, sliceH / pxPerMm);
    }

    var blob = out.output("blob");
    if (!(blob instanceof Blob)) {
      throw new Error("pdf output is not a blob: " + typeName(blob));
    }
    return blob;
  }

  window.__previewCapture = { png: png, pdf: pdf };

  var kRequest = "halvora.preview.capture";
  var kResult = "halvora.preview.captured";
  var kReady = "halvora.preview.ready";

  // An answer goes to the origin that asked; the ready signal carries
  // nothing and goes to whoever frames the page.
  function tellParent(msg, target, transfer) {
    try {
      window.parent.postMessage(msg, target, transfer || []);
    } catch (e) {
      // A parent that is gone has nothing to hear.
    }
  }

  var framed = !!window.parent && window.parent !== window;
  if (framed && typeof window.addEventListener === "function") {
    window.addEventListener("message", function (ev) {
      if (ev.source !== window.parent) return;
      var d = ev.data;
      if (!d || typeof d !== "object" || d.type !== kRequest || typeof d.id !== "string") return;
      if (d.kind !== "png" && d.kind !== "pdf") return;
      var id = d.id;
      var asker = ev.origin;
      (d.kind === "png" ? png() : pdf())
        .then(function (blob) {
          return blob.arrayBuffer();
        })
        .then(
          function (bytes) {
            tellParent({ type: kResult, id: id, ok: true, bytes: bytes }, asker, [bytes]);
          },
          function (err) {
            tellParent({ type: kResult, id: id, ok: false, error: String((err && err.message) || err) }, asker);
          },
        );
    });
    tellParent({ type: kReady }, "*");
  }
})();
