// The script every message frame runs: it reports the content height, hands
// link clicks and keys to the page, swaps in images the program fetched,
// opens and closes quoted text and marks find matches. The page admits it by
// its hash, so this file is written into the frame byte for byte.
(function () {
  "use strict";
  var root = document.getElementById("varlo-message-root");
  if (!root) return;

  function post(kind, fields) {
    var msg = { varlo: true, kind: kind };
    if (fields) for (var k in fields) msg[k] = fields[k];
    parent.postMessage(msg, "*");
  }

  function measure() {
    var top = root.getBoundingClientRect().top;
    var h = Math.max(root.scrollHeight, root.offsetHeight, root.getBoundingClientRect().height);
    var all = root.getElementsByTagName("*");
    for (var i = 0; i < all.length; i++) {
      var r = all[i].getBoundingClientRect();
      if (r.bottom - top > h) h = r.bottom - top;
    }
    return Math.ceil(h);
  }
  var lastHeight = -1;
  function reportHeight() {
    var h = measure();
    if (h === lastHeight) return;
    lastHeight = h;
    post("height", { value: h });
  }

  function titleLinks() {
    var links = document.querySelectorAll("a[href]");
    for (var i = 0; i < links.length; i++) {
      if (!links[i].hasAttribute("title")) links[i].setAttribute("title", links[i].getAttribute("href"));
    }
  }

  // Images: one report per failing remote image, and the program's copy
  // swapped in only when the image still shows what was reported.
  var nextFallback = 0;
  var fallbacks = {};
  function remoteSource(src) {
    return /^(https?:)?\/\//i.test(src || "");
  }
  function imageFailed(img) {
    if (img.hasAttribute("data-varlo-fallback")) return;
    var src = img.getAttribute("src") || "";
    if (!remoteSource(src)) return;
    var id = String(nextFallback++);
    img.setAttribute("data-varlo-fallback", id);
    fallbacks[id] = img;
    post("image-error", { id: id, src: img.currentSrc || src });
  }
  function checkBroken() {
    var imgs = document.images;
    for (var i = 0; i < imgs.length; i++) {
      if (imgs[i].complete && imgs[i].naturalWidth === 0) imageFailed(imgs[i]);
    }
  }
  document.addEventListener(
    "error",
    function (e) {
      if (e.target && e.target.tagName === "IMG") imageFailed(e.target);
    },
    true,
  );
  document.addEventListener(
    "load",
    function (e) {
      if (e.target && e.target.tagName === "IMG") reportHeight();
    },
    true,
  );

  function setQuoteOpen(open) {
    document.body.classList.toggle("varlo-quote-open", open);
    var t = document.getElementById("varlo-quote-toggle");
    if (t) {
      var label = open ? "Hide quoted text" : "Show quoted text";
      t.setAttribute("aria-expanded", open ? "true" : "false");
      t.setAttribute("title", label);
      t.setAttribute("aria-label", label);
    }
    reportHeight();
  }

  // Find: marks live until the pattern changes.
  var findSource = null;
  var marks = [];
  function unmark() {
    var all = root.querySelectorAll("mark[data-varlo-find]");
    for (var i = 0; i < all.length; i++) {
      var m = all[i];
      var p = m.parentNode;
      if (!p) continue;
      while (m.firstChild) p.insertBefore(m.firstChild, m);
      p.removeChild(m);
      p.normalize();
    }
    marks = [];
  }
  function skipped(node) {
    for (var el = node.parentElement; el && el !== root.parentElement; el = el.parentElement) {
      var tag = el.tagName;
      if (tag === "SCRIPT" || tag === "STYLE" || tag === "NOSCRIPT" || tag === "TEMPLATE") return true;
      if (el.hasAttribute("data-varlo-quote-toggle")) return true;
      var cs = getComputedStyle(el);
      if (cs.display === "none" && !el.hasAttribute("data-varlo-quote")) return true;
    }
    var style = node.parentElement ? getComputedStyle(node.parentElement) : null;
    return !!style && style.visibility === "hidden";
  }
  function mark(source) {
    unmark();
    var re;
    try {
      re = new RegExp(source, "gi");
    } catch (_) {
      return;
    }
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    var nodes = [];
    for (var n = walker.nextNode(); n; n = walker.nextNode()) if (!skipped(n)) nodes.push(n);
    // Matches may run across neighbouring text nodes (a line break in the
    // HTML between two words), so the text is searched as one.
    var text = "";
    var starts = [];
    for (var i = 0; i < nodes.length; i++) {
      starts.push(text.length);
      text += nodes[i].data;
    }
    var ranges = [];
    var m;
    while ((m = re.exec(text)) !== null) {
      if (m[0].length === 0) {
        re.lastIndex++;
        continue;
      }
      ranges.push([m.index, m.index + m[0].length]);
    }
    // Wrap from the end so earlier offsets stay valid.
    for (var r = ranges.length - 1; r >= 0; r--) {
      var pieces = [];
      for (var j = nodes.length - 1; j >= 0; j--) {
        var s = starts[j];
        var e = s + nodes[j].data.length;
        if (e <= ranges[r][0] || s >= ranges[r][1]) continue;
        pieces.push([j, Math.max(ranges[r][0], s) - s, Math.min(ranges[r][1], e) - s]);
      }
      var made = [];
      for (var q = 0; q < pieces.length; q++) {
        var node = nodes[pieces[q][0]];
        var from = pieces[q][1];
        var to = pieces[q][2];
        var tail = node.splitText(from);
        var after = tail.splitText(to - from);
        var markEl = document.createElement("mark");
        markEl.setAttribute("data-varlo-find", "");
        tail.parentNode.insertBefore(markEl, tail);
        markEl.appendChild(tail);
        void after;
        made.push(markEl);
      }
      // A match over several text nodes counts once, by its first piece.
      for (var x = 0; x + 1 < made.length; x++) made[x].setAttribute("data-varlo-find-part", "");
    }
    marks = Array.prototype.slice.call(root.querySelectorAll("mark[data-varlo-find]:not([data-varlo-find-part])"));
  }
  function find(msg) {
    var source = typeof msg.source === "string" ? msg.source : "";
    if (source !== findSource) {
      findSource = source;
      if (source) mark(source);
      else unmark();
    }
    var prev = root.querySelectorAll("[data-varlo-find-current]");
    for (var i = 0; i < prev.length; i++) prev[i].removeAttribute("data-varlo-find-current");
    var current = null;
    if (typeof msg.active === "number" && marks.length > 0) {
      var idx = msg.active < 0 ? marks.length + msg.active : msg.active;
      idx = Math.max(0, Math.min(marks.length - 1, idx));
      current = marks[idx];
      current.setAttribute("data-varlo-find-current", "");
      var el = current.parentElement;
      for (; el && el !== root; el = el.parentElement) {
        if (el.hasAttribute("data-varlo-quote") && !document.body.classList.contains("varlo-quote-open")) {
          setQuoteOpen(true);
          break;
        }
      }
    }
    var reply = { source: source, count: marks.length, height: measure(), scroll: !!msg.scroll };
    if (msg.scroll && current) {
      // A match off to the side of wide mail is brought into the root's view.
      var box = root.getBoundingClientRect();
      var at = current.getBoundingClientRect();
      if (at.left < box.left || at.right > box.left + root.clientWidth) {
        root.scrollLeft += at.left - box.left - Math.max(0, (root.clientWidth - at.width) / 2);
      }
      var rect = current.getBoundingClientRect();
      reply.top = rect.top;
      reply.bottom = rect.bottom;
    }
    post("find-result", reply);
  }

  window.addEventListener("message", function (e) {
    if (e.source !== parent) return;
    var msg = e.data;
    if (!msg || typeof msg !== "object" || msg.varlo !== true) return;
    if (msg.kind === "image-data") {
      var img = fallbacks[msg.id];
      if (!img || typeof msg.src !== "string" || msg.src.indexOf("data:image/") !== 0) return;
      if ((img.currentSrc || img.getAttribute("src")) !== msg.source && img.getAttribute("src") !== msg.source) return;
      img.removeAttribute("srcset");
      img.setAttribute("src", msg.src);
    } else if (msg.kind === "find") {
      find(msg);
    }
  });

  document.addEventListener(
    "click",
    function (e) {
      var t = e.target;
      var el = t && t.nodeType === 1 ? t : t && t.parentElement;
      if (el && el.closest && el.closest("#varlo-quote-toggle")) {
        e.preventDefault();
        setQuoteOpen(!document.body.classList.contains("varlo-quote-open"));
        return;
      }
      var link = el && el.closest ? el.closest("a, area") : null;
      if (!link) return;
      e.preventDefault();
      e.stopPropagation();
      var href = link.getAttribute("href");
      if (href === null) href = link.getAttribute("xlink:href");
      if (href === null) return;
      // A fragment scrolls within the message: the frame shares the page's
      // address, so following it would load the page inside the frame.
      if (href.charAt(0) === "#") {
        var name = href.slice(1);
        var target = name ? document.getElementById(name) || document.getElementsByName(name)[0] : null;
        if (target) target.scrollIntoView();
        return;
      }
      post("open", { href: href });
    },
    true,
  );
  // Forms never submit from a message.
  document.addEventListener(
    "submit",
    function (e) {
      e.preventDefault();
    },
    true,
  );

  var passKeys = { " ": 1, Tab: 1, Shift: 1, Meta: 1, Alt: 1, Control: 1, CapsLock: 1, Fn: 1 };
  document.addEventListener(
    "keydown",
    function (e) {
      if (e.isComposing || passKeys[e.key]) return;
      var k = (e.key || "").toLowerCase();
      // Copy and select-all keep their normal effect inside a message.
      if ((k === "c" || k === "a") && (e.ctrlKey || e.metaKey) && !e.altKey && !(e.ctrlKey && e.metaKey)) return;
      e.preventDefault();
      post("key", {
        key: e.key,
        code: e.code,
        metaKey: e.metaKey,
        ctrlKey: e.ctrlKey,
        altKey: e.altKey,
        shiftKey: e.shiftKey,
        repeat: e.repeat,
      });
    },
    true,
  );

  window.addEventListener("load", function () {
    titleLinks();
    checkBroken();
    reportHeight();
  });
  window.addEventListener("resize", reportHeight);
  if (typeof ResizeObserver === "function") new ResizeObserver(reportHeight).observe(root);
  titleLinks();
  checkBroken();
  setTimeout(reportHeight, 0);
  setTimeout(reportHeight, 300);
  post("ready");
})();
