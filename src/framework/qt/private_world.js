// The command channel's end inside the page. It runs in a private script world of the main
// frame, where the page's own scripts cannot reach it, and is the only holder of the transport
// to the program. It reads the calling document's origin itself: that is what the program
// judges a call by, so a page cannot claim another origin, and a document that is being
// navigated away keeps speaking with its own origin.
(function () {
  'use strict';
  var IN = '__fw_in';    // to the page's API (main world)
  var OUT = '__fw_out';  // from the page's API
  var CHUNK = 3 * 1024 * 1024;  // raw bytes per message (a multiple of 3: no inner padding)

  var bridge = null;
  var waiting = [];
  var calls = new Map();      // call id -> {cmd, args, parts (raw answer pieces)}
  var listening = new Map();  // event name -> Set of handler ids, only after the program agreed

  function toPage(detail) {
    document.dispatchEvent(new CustomEvent(IN, { detail: detail }));
  }

  function randomId() {
    var a = new Uint32Array(2);
    crypto.getRandomValues(a);
    return (a[0] & 0x1fffff) * 4294967296 + a[1];  // 53 bits: exact as a JSON number
  }

  function bytesToBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function base64ToBytes(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function joinParts(parts) {
    var total = 0;
    parts.forEach(function (p) { total += p.length; });
    var out = new Uint8Array(total);
    var at = 0;
    parts.forEach(function (p) { out.set(p, at); at += p.length; });
    return out.buffer;
  }

  function send(msg) {
    if (bridge) {
      msg();
    } else {
      waiting.push(msg);
    }
  }

  function asBytes(body) {
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    return null;
  }

  // The loopback pipe of this document, for raw bytes as binary frames (see the program side).
  var docId = String(randomId());
  var pipe = null;
  var maxBody = Infinity;

  function openPipe(url) {
    if (!url) return;
    try {
      var ws = new WebSocket(url + '?doc=' + docId);
      ws.binaryType = 'arraybuffer';
      ws.onopen = function () { pipe = ws; };
      ws.onmessage = function (e) { onPipeFrame(e.data); };
      ws.onclose = function () {
        if (pipe === ws) pipe = null;
        calls.forEach(function (c, id) {
          if (c.sentOnPipe === ws) finishCall(id, 1, 'The connection to the program was lost.');
        });
      };
    } catch (err) {
      pipe = null;
    }
  }

  function frame(head, bytes) {
    var headBytes = new TextEncoder().encode(JSON.stringify(head));
    var length = new Uint8Array(4);
    new DataView(length.buffer).setUint32(0, headBytes.length, true);
    return new Blob([length, headBytes, bytes]);
  }

  function onPipeFrame(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) return;
    var n = new DataView(buffer).getUint32(0, true);
    var head = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
    finishCall(head.id, 3, buffer.slice(4 + n));
  }

  function startCall(d) {
    var id = randomId();
    var call = { page: d.id, cmd: d.cmd, args: d.args, parts: [] };
    calls.set(id, call);
    var head = { id: id, cmd: String(d.cmd), origin: location.origin, url: location.href, headers: [] };
    if (d.headers && typeof d.headers === 'object') {
      Object.keys(d.headers).forEach(function (k) { head.headers.push([String(k), String(d.headers[k])]); });
    }
    var raw = asBytes(d.body);
    send(function () {
      if (pipe) head.pipe = docId;
      if (!raw) {
        head.args = d.args === undefined ? {} : d.args;
      } else if (raw.length > maxBody) {
        head.raw = raw.length;  // refused by the program, after the admission check
      } else if (pipe) {
        call.sentOnPipe = pipe;
        pipe.send(frame(head, raw));
        return;
      } else {
        head.raw = raw.length;
        for (var i = 0; i < raw.length; i += CHUNK) {
          bridge.body(id, bytesToBase64(raw.subarray(i, Math.min(raw.length, i + CHUNK))));
        }
      }
      bridge.call(JSON.stringify(head));
    });
  }

  function finishCall(id, kind, data) {
    var c = calls.get(id);
    if (!c) return;  // a call of another document
    calls.delete(id);
    var detail = { kind: 'reply', id: c.page };
    if (kind === 0) {
      detail.ok = true;
      detail.value = JSON.parse(data);
      if (c.cmd === 'plugin:event|listen' && c.args) {
        var set = listening.get(c.args.event) || new Set();
        set.add(c.args.handler);
        listening.set(c.args.event, set);
      }
    } else if (kind === 2) {
      if (data) c.parts.push(base64ToBytes(data));
      detail.ok = true;
      detail.bytes = joinParts(c.parts);
    } else if (kind === 3) {
      detail.ok = true;
      detail.bytes = data;
    } else {
      detail.ok = false;
      detail.error = data;
    }
    toPage(detail);
  }

  document.addEventListener(OUT, function (e) {
    var d = e.detail;
    if (!d || typeof d !== 'object') return;
    if (d.kind === 'call') {
      if (d.cmd === 'plugin:event|unlisten' && d.args) {
        var set = listening.get(d.args.event);
        if (set) set.delete(d.args.handler);
      }
      startCall(d);
    }
  });

  new QWebChannel(qt.webChannelTransport, function (channel) {
    var b = channel.objects.fw;
    b.reply.connect(finishCall);
    b.replyChunk.connect(function (id, data) {
      var c = calls.get(id);
      if (c) c.parts.push(base64ToBytes(data));
    });
    b.event.connect(function (name, payload) {
      var set = listening.get(name);
      if (!set || set.size === 0) return;
      toPage({ kind: 'event', name: name, payload: JSON.parse(payload), handlers: Array.from(set) });
    });
    b.channelMessage.connect(function (id, kind, data) {
      var value = kind === 2 ? base64ToBytes(data).buffer : JSON.parse(data);
      toPage({ kind: 'channel', id: id, value: value });
    });
    maxBody = b.maxBody;
    openPipe(b.pipe);
    bridge = b;
    var queued = waiting;
    waiting = [];
    queued.forEach(function (m) { m(); });
  });
})();
