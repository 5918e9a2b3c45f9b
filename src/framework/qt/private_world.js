// The command channel's end inside the page. It runs in a private script world of the main
// frame, where the page's own scripts cannot reach it, and is the only holder of the transport
// to the program. It reads the calling document's origin itself: that is what the program
// judges a call by, so a page cannot claim another origin, and a document that is being
// navigated away keeps speaking with its own origin.
(function () {
  'use strict';
  var IN = '__fw_in';    // to the page's API (main world)
  var OUT = '__fw_out';  // from the page's API

  var bridge = null;
  var waiting = [];
  var calls = new Map();      // call id -> {page, cmd, args, bytes and at (a raw answer coming in pieces)}
  var listening = new Map();  // event name -> Set of handler ids, only after the program agreed

  // Answers that carry bytes and every channel message reach the page's API through a message
  // port of their own, which hands their buffers over where an event's detail would be copied
  // twice on its way from this world to the page's. All of a channel's messages take the port,
  // so that they keep their order. The page's API takes the port from the first message this
  // world posts to its window.
  var pagePort = (function () {
    var pair = new MessageChannel();
    window.postMessage({ __fw_port: true }, '*', [pair.port2]);
    return pair.port1;
  })();

  function toPage(detail) {
    if (detail.kind === 'channel') {
      // Each byte message has a buffer of its own.
      pagePort.postMessage(detail, detail.values.filter(function (v) { return v instanceof ArrayBuffer; }));
    } else if (detail.bytes instanceof ArrayBuffer) {
      pagePort.postMessage(detail, [detail.bytes]);
    } else {
      document.dispatchEvent(new CustomEvent(IN, { detail: detail }));
    }
  }

  function randomId() {
    var a = new Uint32Array(2);
    crypto.getRandomValues(a);
    return (a[0] & 0x1fffff) * 4294967296 + a[1];  // 53 bits: exact as a JSON number
  }

  // Base64 text from the program's own encoder: padded, without white space, ASCII only. Two
  // characters make 12 bits; LOW and HIGH hold them, for each pair of character codes (the first
  // code plus 256 times the second: the two as they lie in memory, read as a little-endian
  // number), already in the place they take in three bytes read as a little-endian number (LOW
  // the first 12 bits of a group of four characters, HIGH the last 12). The engine's own encoder
  // copies the text as bytes into a scratch buffer, from where four characters are read at a
  // time, and four groups make 12 bytes, written as three 32-bit words: few steps per byte.
  // Reading the string one character at a time costs about four times as much. The tables (256
  // KiB each, mostly never touched) are made when the first text comes.
  var LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  var B64 = null, LOW = null, HIGH = null;
  function makeTables() {
    var alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    // Three bytes b0 b1 b2 (b0 first) as the number b0 + 256 b1 + 65536 b2.
    function littleEndian(v) { return ((v >> 16) & 255) | (v & 0xff00) | ((v & 255) << 16); }
    B64 = new Uint8Array(128);
    LOW = new Uint32Array(65536);
    HIGH = new Uint32Array(65536);
    for (var i = 0; i < 64; i++) {
      B64[alphabet.charCodeAt(i)] = i;
      for (var k = 0; k < 64; k++) {
        var pair = alphabet.charCodeAt(i) | (alphabet.charCodeAt(k) << 8);
        LOW[pair] = littleEndian((i * 64 + k) << 12);
        HIGH[pair] = littleEndian(i * 64 + k);
      }
    }
  }
  var SCRATCH_CHARS = 16 * 1024;  // a multiple of 16
  var encoder = new TextEncoder();
  var scratch = null, scratchWords = null;

  // The length of what the text from `from` to `to` decodes to.
  function decodedLength(text, from, to) {
    var n = to - from;
    if (n <= 0) return 0;
    var pad = text.charCodeAt(to - 1) === 61 ? (text.charCodeAt(to - 2) === 61 ? 2 : 1) : 0;
    return (n >> 2) * 3 - pad;
  }

  // Decodes `count` characters of text from `i` on (a multiple of 16, all ASCII) into whole
  // words of w from word k on, SCRATCH_CHARS at a time; answers false where the text was not
  // ASCII after all (the caller then decodes all of it a character at a time).
  function decodeWords(text, i, count, w, k) {
    if (!scratch) {
      scratch = new Uint8Array(SCRATCH_CHARS);
      scratchWords = new Uint32Array(scratch.buffer);
    }
    for (var done = 0; done < count; done += SCRATCH_CHARS) {
      var n = Math.min(SCRATCH_CHARS, count - done);
      var r = encoder.encodeInto(text.substring(i + done, i + done + n), scratch);
      if (r.read !== n || r.written !== n) return false;
      for (var x = 0, end = n >> 2; x < end; x += 4, k += 3) {
        var x0 = scratchWords[x], x1 = scratchWords[x + 1], x2 = scratchWords[x + 2], x3 = scratchWords[x + 3];
        var a = LOW[x0 & 0xffff] | HIGH[x0 >>> 16];
        var b = LOW[x1 & 0xffff] | HIGH[x1 >>> 16];
        var c = LOW[x2 & 0xffff] | HIGH[x2 >>> 16];
        var d = LOW[x3 & 0xffff] | HIGH[x3 >>> 16];
        w[k] = a | (b << 24);
        w[k + 1] = (b >>> 8) | (c << 16);
        w[k + 2] = (c >>> 16) | (d << 8);
      }
    }
    return true;
  }

  // Decodes the text from `from` to `to` into out from byte `at` on; answers where it ended, or
  // -1 when it does not fit.
  function decodeInto(text, from, to, out, at) {
    if (at < 0 || at + decodedLength(text, from, to) > out.length) return -1;
    if (!LOW) makeTables();
    var pad = to > from && text.charCodeAt(to - 1) === 61;
    var groups = (pad ? to - from - 4 : to - from) >> 2;
    var i = from, j = at, a;
    // Whole words where the place is aligned (every piece but the last starts so).
    var quads = LITTLE_ENDIAN && (out.byteOffset + at) % 4 === 0 ? groups >> 2 : 0;
    if (quads > 0 && decodeWords(text, i, quads * 16, new Uint32Array(out.buffer, out.byteOffset + at, quads * 3), 0)) {
      i += quads * 16;
      j += quads * 12;
    } else {
      quads = 0;
    }
    for (var g = quads * 4; g < groups; g++, i += 4, j += 3) {
      a = LOW[text.charCodeAt(i) | (text.charCodeAt(i + 1) << 8)] |
        HIGH[text.charCodeAt(i + 2) | (text.charCodeAt(i + 3) << 8)];
      out[j] = a & 255;
      out[j + 1] = (a >> 8) & 255;
      out[j + 2] = a >>> 16;
    }
    if (pad) {
      a = (B64[text.charCodeAt(i)] << 18) | (B64[text.charCodeAt(i + 1)] << 12) | (B64[text.charCodeAt(i + 2)] << 6);
      out[j++] = a >> 16;
      if (text.charCodeAt(to - 2) !== 61) out[j++] = (a >> 8) & 255;
    }
    return j;
  }

  function base64ToBytes(text) {
    var out = new Uint8Array(decodedLength(text, 0, text.length));
    decodeInto(text, 0, text.length, out, 0);
    return out;
  }

  // A piece of a raw answer, the text from `from` to `to`: the answer's bytes are made at its
  // first piece (which names their length) and each piece is decoded into its place as it comes.
  function takePiece(c, total, text, from, to) {
    if (!c.bytes) {
      c.bytes = new Uint8Array(total);
      c.at = 0;
    }
    c.at = decodeInto(text, from, to, c.bytes, c.at);
  }

  // The answer's last (or only) piece: its bytes, or null when the pieces did not add up.
  function lastPiece(c, text) {
    if (!c.bytes) return base64ToBytes(text).buffer;
    takePiece(c, 0, text, 0, text.length);
    return c.at === c.bytes.length ? c.bytes.buffer : null;
  }

  // The web channel parses each message it is handed as JSON, which copies a piece's text once
  // more, and pieces are most of what a large answer costs this page. A message of the piece
  // signal in exactly the form the program's channel writes,
  //   {"args":[<id>,<total>,"<base64>"],"object":"fw","signal":<n>,"type":1}
  // is read here instead, its text decoded where it lies in the message; answers whether it was.
  // Anything else goes to the channel as before.
  var PIECE_HEAD = '{"args":[';
  function takePieceMessage(data, tail) {
    if (typeof data !== 'string' || !data.startsWith(PIECE_HEAD) || !data.endsWith(tail)) return false;
    var open = data.indexOf('"', PIECE_HEAD.length), end = data.length - tail.length;
    if (open < 0 || open >= end) return false;
    var numbers = data.slice(PIECE_HEAD.length, open).split(',');
    if (numbers.length !== 3 || numbers[0] === '' || numbers[1] === '' || numbers[2] !== '') return false;
    var id = Number(numbers[0]), total = Number(numbers[1]);
    if (!isFinite(id) || !isFinite(total)) return false;
    if (data.indexOf('"', open + 1) !== end || data.indexOf('\\', open + 1) !== -1) return false;
    var c = calls.get(id);
    if (c) takePiece(c, total, data, open + 1, end);
    return true;
  }

  // What waits for the channel: {run, refuse and until (calls only: when the call stops waiting)}.
  function send(msg, refuseCall) {
    if (bridge) {
      msg();
    } else {
      waiting.push({ run: msg, refuse: refuseCall, until: refuseCall ? Date.now() + CALL_WAIT_MS : Infinity });
    }
  }

  function asBytes(body) {
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    return null;
  }

  // Raw bodies wait here, in this world only, until the program takes them as bytes.
  var bodies = new Map();
  var maxBody = Infinity;
  // Large raw answers are fetched from the program's origin until this document's policy has
  // refused such a fetch once.
  var fetchAnswers = true;
  var answerBase = '';
  var maxArgs = Infinity;
  var maxHead = Infinity;
  window.__fwTakeBody = function (id) {
    var body = bodies.get(id);
    bodies.delete(id);
    return body === undefined ? null : body;
  };

  // A call that can't be sent is answered here, at once.
  function refuse(d, sentence) {
    toPage({ kind: 'reply', id: d.id, ok: false, error: sentence });
  }

  function mib(n) { return Math.floor(n / (1024 * 1024)) + ' MiB'; }

  // The event and handler of a listen or unlisten call, which this end keeps track of; null for
  // other calls and for arguments that are not such an object.
  function listenArgs(cmd, argsText) {
    if (cmd !== 'plugin:event|listen' && cmd !== 'plugin:event|unlisten') return null;
    try {
      var args = JSON.parse(argsText);
      return args && typeof args === 'object' ? args : null;
    } catch (e) {
      return null;
    }
  }

  function startCall(d) {
    var id = randomId();
    var head = { id: id, cmd: String(d.cmd), origin: location.origin, url: location.href, headers: [],
                 fetch: fetchAnswers };
    if (d.headers && typeof d.headers === 'object') {
      Object.keys(d.headers).forEach(function (k) { head.headers.push([String(k), String(d.headers[k])]); });
    }
    var raw = asBytes(d.body);
    var argsText = '';
    if (raw) {
      head.raw = raw.length;
    } else {
      // The page's API hands the arguments over as JSON text; the program checks that text.
      argsText = typeof d.args === 'string' ? d.args : '{}';
    }
    var headText = JSON.stringify(head);
    calls.set(id, { page: d.id, cmd: d.cmd, args: listenArgs(d.cmd, argsText) });
    // The limits are the program's; they are known once the channel is up.
    var notStarted = function () {
      calls.delete(id);
      refuse(d, 'The page\'s command channel did not start, so the call was not made.');
    };
    send(function () {
      var tooLarge = argsText.length > maxArgs ? 'The call\'s arguments are larger than ' + mib(maxArgs) + '.'
        : headText.length > maxHead ? 'The call\'s command name and headers are larger than ' + mib(maxHead) + '.'
          : null;
      if (tooLarge) {
        calls.delete(id);
        refuse(d, tooLarge);
        return;
      }
      // Larger bodies are refused by the program (after the admission check) without being taken.
      if (raw && raw.length <= maxBody) {
        bodies.set(id, raw.byteOffset === 0 && raw.byteLength === raw.buffer.byteLength ? raw.buffer : raw.slice().buffer);
      }
      bridge.call(headText, argsText);
    }, notStarted);
  }

  // A kept answer: its bytes come as the body of a request for its token. A refusal (this
  // document's policy) hands the token back, and the bytes come as text in a later reply.
  // (XMLHttpRequest: this engine's fetch() knows no scheme of an application's own.)
  function fetchAnswer(id, c, token) {
    var request = new XMLHttpRequest();
    function refused() {
      fetchAnswers = false;
      bridge.reclaim(id, token, location.origin);
    }
    try {
      request.open('GET', answerBase + token);
      request.responseType = 'arraybuffer';
      request.onload = function () {
        if (!(request.response instanceof ArrayBuffer)) return refused();
        calls.delete(id);
        toPage({ kind: 'reply', id: c.page, ok: true, bytes: request.response });
      };
      request.onerror = refused;
      request.send();
    } catch (e) {
      refused();
    }
  }

  // Channel messages: when the program says that messages of a channel wait, this world fetches
  // them as one batch (framed by the program: the next batch's token, then each message's kind,
  // length and bytes) and hands them to the page message by message. One fetch at a time per
  // channel, so batches come in the order they were made. A document whose policy refuses the
  // fetch gets the channel's messages as text from then on.
  var channelFetches = new Map();  // channel id -> {busy, tokens: batches announced, in order}
  var channelBase = '';
  var utf8 = new TextDecoder();

  function channelByText(id) {
    channelFetches.delete(id);
    fetchAnswers = false;
    bridge.channelByText(id);
  }

  function fetchChannel(id, token) {
    if (!fetchAnswers) return channelByText(id);
    var state = channelFetches.get(id);
    if (!state) {
      state = { busy: false, tokens: [] };
      channelFetches.set(id, state);
    }
    state.tokens.push(String(token));
    if (!state.busy) fetchNextBatch(id, state);
  }

  function fetchNextBatch(id, state) {
    state.busy = state.tokens.length > 0;
    if (!state.busy) return;
    var request = new XMLHttpRequest();
    try {
      request.open('GET', channelBase + state.tokens.shift());
      request.responseType = 'arraybuffer';
      request.onload = function () {
        if (!(request.response instanceof ArrayBuffer)) return channelByText(id);
        var next = deliverBatch(id, request.response);
        if (next) state.tokens.unshift(next);
        fetchNextBatch(id, state);
      };
      request.onerror = function () { channelByText(id); };
      request.send();
    } catch (e) {
      channelByText(id);
    }
  }

  // Hands a batch's messages to the page in one event, each as it was sent; answers the token of
  // the batch that follows, or ''.
  function deliverBatch(id, buffer) {
    var bytes = new Uint8Array(buffer);
    if (bytes.length === 0) return '';
    var at = 1 + bytes[0];
    var next = String.fromCharCode.apply(null, bytes.subarray(1, Math.min(at, bytes.length)));
    var view = new DataView(buffer);
    var values = [], sizes = [];
    while (at + 5 <= bytes.length) {
      var kind = bytes[at], size = view.getUint32(at + 1, true);
      at += 5;
      if (at + size > bytes.length) break;
      if (kind === 1) {
        values.push(buffer.slice(at, at + size));
        sizes.push(size);
      } else {
        values.push(JSON.parse(utf8.decode(bytes.subarray(at, at + size))));
        sizes.push(0);
      }
      at += size;
    }
    if (values.length) toPage({ kind: 'channel', id: id, values: values, sizes: sizes });
    return next;
  }

  // Acknowledgements of one task go to the program together, one call per channel.
  var acks = new Map();  // channel id -> bytes
  var acksQueued = false;
  function sendAcks() {
    acksQueued = false;
    var all = acks;
    acks = new Map();
    all.forEach(function (bytes, id) { bridge.channelAck(id, bytes); });
  }

  function finishCall(id, kind, data) {
    var c = calls.get(id);
    if (!c) return;  // a call of another document
    bodies.delete(id);  // a body the program did not take (a call refused before it was read)
    if (kind === 3) {
      fetchAnswer(id, c, data);
      return;
    }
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
      var bytes = lastPiece(c, data);
      detail.ok = bytes !== null;
      if (bytes) detail.bytes = bytes;
      else detail.error = 'The answer did not arrive whole.';
    } else {
      detail.ok = false;
      detail.error = data;
    }
    toPage(detail);
  }

  document.addEventListener(OUT, function (e) {
    var d = e.detail;
    if (!d || typeof d !== 'object') return;
    if (d.kind === 'ack') {
      // The page's handler is done with a byte message: the program may send more.
      var bytes = Number(d.bytes), channel = Number(d.id);
      if (bytes > 0) {
        acks.set(channel, (acks.get(channel) || 0) + bytes);
        if (!acksQueued) {
          acksQueued = true;
          Promise.resolve().then(function () { send(sendAcks); });
        }
      }
    } else if (d.kind === 'call') {
      // The page's API learns at once that its call arrived here (the event is handled before
      // dispatchEvent returns); one that did not arrive is answered there.
      document.dispatchEvent(new CustomEvent(IN, { detail: { kind: 'taken', id: d.id } }));
      var unlisten = d.cmd === 'plugin:event|unlisten' && listenArgs(d.cmd, d.args);
      if (unlisten) {
        var set = listening.get(unlisten.event);
        if (set) set.delete(unlisten.handler);
      }
      startCall(d);
    }
  });

  function channelUp(channel) {
    if (bridge) return;
    var b = channel.objects.fw;
    b.reply.connect(finishCall);
    b.replyChunk.connect(function (id, total, data) {
      var c = calls.get(id);
      if (c) takePiece(c, total, data, 0, data.length);
    });
    var transport = qt.webChannelTransport;
    var channelOnMessage = transport.onmessage;
    var pieceTail = '"],"object":"fw","signal":' + b.pieceSignal + ',"type":1}';
    transport.onmessage = function (message) {
      if (!takePieceMessage(message && message.data, pieceTail)) channelOnMessage.call(transport, message);
    };
    b.event.connect(function (name, payload) {
      var set = listening.get(name);
      if (!set || set.size === 0) return;
      toPage({ kind: 'event', name: name, payload: JSON.parse(payload), handlers: Array.from(set) });
    });
    b.channelMessage.connect(function (id, kind, data) {
      var value = kind === 2 ? base64ToBytes(data).buffer : JSON.parse(data);
      toPage({ kind: 'channel', id: id, values: [value], sizes: [kind === 2 ? value.byteLength : 0] });
    });
    b.channelReady.connect(fetchChannel);
    maxBody = b.maxBody;
    answerBase = b.answerBase;
    channelBase = b.channelBase;
    maxArgs = b.maxArgs;
    maxHead = b.maxHead;
    bridge = b;
    var queued = waiting;
    waiting = [];
    queued.forEach(function (w) { w.run(); });
  }

  // The channel's start. The engine puts the transport into this world, where it may come only
  // after this script has run (it does so for the first document of a new renderer when the
  // engine's word on the channel's world reaches the renderer late), and the program answers the
  // channel's first message. So this end looks for the transport until it is there, and a start
  // that is not up within START_TRY_MS is made again (the newest start takes the transport's
  // messages). A start that is only slow (a busy machine) is waited for: its calls are answered
  // once it is up. A start that failed (it threw), a document that goes before its channel came,
  // or a call that has waited CALL_WAIT_MS for it answers the calls that waited with a sentence;
  // the channel is still looked for, and serves the calls made once it is there.
  var START_TRY_MS = 3000;
  var LOOK_MS = 50;
  // The program may give another bound (the framework's tests shorten it).
  var CALL_WAIT_MS = typeof __fwCallWaitMs === 'number' && __fwCallWaitMs > 0 ? __fwCallWaitMs : 60000;
  var tryBegan = 0;  // when the start under way began; 0 while none is

  function startChannel() {
    var transport = typeof qt === 'object' && qt !== null ? qt.webChannelTransport : null;
    if (!transport || typeof transport.send !== 'function') return;
    tryBegan = Date.now();
    try {
      new QWebChannel(transport, channelUp);
    } catch (e) {
      // The next start is made when this one's time is up; what waited for this one is answered.
      startFailed();
    }
  }

  // Answers the calls that wait and stop waiting by `by` (all of them by default).
  function startFailed(by) {
    var refused = waiting.filter(function (w) { return w.refuse && (by === undefined || w.until <= by); });
    waiting = waiting.filter(function (w) { return refused.indexOf(w) < 0; });
    refused.forEach(function (w) { w.refuse(); });
  }

  function whileStarting() {
    if (bridge) return;
    var now = Date.now();
    startFailed(now);
    if (tryBegan && now - tryBegan >= START_TRY_MS) tryBegan = 0;
    if (!tryBegan) startChannel();
    if (bridge) return;
    var next = tryBegan ? START_TRY_MS - (Date.now() - tryBegan) : LOOK_MS;
    waiting.forEach(function (w) { next = Math.min(next, w.until - Date.now()); });
    setTimeout(whileStarting, Math.max(LOOK_MS, next));
  }

  window.addEventListener('pagehide', function () {
    if (!bridge) startFailed();
  });
  whileStarting();
})();
