// The page API: how a page calls the program's commands, receives streamed channel data,
// listens to the program's named events and steers its own window. It talks to the command
// channel's private end through DOM events on the document; only that end can reach the program.
(function () {
  'use strict';
  if (window.__FW__) return;
  var IN = '__fw_in';
  var OUT = '__fw_out';
  var pending = new Map();   // call id -> {resolve, reject}
  var channels = new Map();  // channel id -> Channel
  var handlers = new Map();  // handler id -> function
  var nextId = 1;

  function randomId() {
    var a = new Uint32Array(2);
    crypto.getRandomValues(a);
    return (a[0] & 0x1fffff) * 4294967296 + a[1];
  }

  // What the channel's end sends: answers and events as events on the document; answers with
  // bytes and channel messages through the message port that it posts to this window when the
  // document starts (a document that replaces another in the same window posts a new one).
  document.addEventListener(IN, function (e) { fromWorld(e.detail); });
  window.addEventListener('message', function (e) {
    if (e.source !== window || !e.data || e.data.__fw_port !== true || !e.ports || e.ports.length !== 1) return;
    e.stopImmediatePropagation();
    e.ports[0].onmessage = function (m) { fromWorld(m.data); };
  }, true);

  function fromWorld(d) {
    if (!d || typeof d !== 'object') return;
    if (d.kind === 'taken') {
      var t = pending.get(d.id);
      if (t) t.taken = true;
    } else if (d.kind === 'reply') {
      var p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      if (!d.ok) p.reject(d.error);
      else p.resolve(d.bytes !== undefined ? d.bytes : d.value);
    } else if (d.kind === 'event') {
      d.handlers.forEach(function (h) {
        var fn = handlers.get(h);
        if (fn) {
          try { fn({ event: d.name, id: h, payload: d.payload }); } catch (err) { console.error(err); }
        }
      });
    } else if (d.kind === 'channel' && Array.isArray(d.values) && Array.isArray(d.sizes)) {
      // Messages that came together, each handed to the channel's handler on its own, in order.
      for (var i = 0; i < d.values.length; i++) deliver(d.id, d.values[i], d.sizes[i] || 0);
    }
  }

  // A message is acknowledged once its handler is done with it: when the handler returns, or when
  // the promise it returns settles.
  function deliver(id, value, size) {
    var ack = function () {
      if (size > 0) document.dispatchEvent(new CustomEvent(OUT, { detail: { kind: 'ack', id: id, bytes: size } }));
    };
    var ch = channels.get(id);
    var result;
    if (ch && ch.onmessage) {
      try { result = ch.onmessage(value); } catch (err) { console.error(err); }
    }
    if (result && typeof result.then === 'function') result.then(ack, ack);
    else ack();
  }

  // Calls a command. args: a JSON object, or an ArrayBuffer / typed array sent as a raw body
  // (options.headers then travel with it). Resolves with the JSON answer or an ArrayBuffer;
  // rejects with the program's error sentence.
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      var detail = { kind: 'call', id: id, cmd: cmd, headers: (options && options.headers) || {} };
      if (raw) {
        detail.body = args;
      } else {
        // The arguments travel as JSON text: an object nested a few thousand levels deep can't be
        // copied to the channel's end, and would arrive there as nothing at all.
        try {
          detail.args = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          pending.delete(id);
          reject('The call\'s arguments can\'t be sent as JSON (' + String((e && e.message) || e) + ').');
          return;
        }
        if (detail.args === undefined) detail.args = '{}';
      }
      document.dispatchEvent(new CustomEvent(OUT, { detail: detail }));
      // The channel's end takes a call while the event is dispatched; one that did not take it
      // (it is not there, or a script of the page stopped the event) would never answer.
      var entry = pending.get(id);
      if (entry && !entry.taken) {
        pending.delete(id);
        reject('The page\'s command channel is not there, so the call was not made.');
      }
    });
  }

  // A stream of messages from the program: pass it as a command argument. The handler may return
  // a promise: the program holds back further bytes while too many are not yet taken.
  function Channel(onmessage) {
    this.id = randomId();
    this.onmessage = onmessage || null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __fwChannel: this.id }; };

  function listen(event, handler) {
    var hid = randomId();
    handlers.set(hid, handler);
    return invoke('plugin:event|listen', { event: String(event), handler: hid }).then(
      function () { return function () { unlisten(event, hid); }; },
      function (err) { handlers.delete(hid); throw err; });
  }

  function unlisten(event, hid) {
    handlers.delete(hid);
    return invoke('plugin:event|unlisten', { event: String(event), handler: hid });
  }

  function windowCall(op) { return function () { return invoke('plugin:window|' + op, {}); }; }
  var currentWindow = Object.freeze({
    close: windowCall('close'),
    minimize: windowCall('minimize'),
    toggleMaximize: windowCall('toggle_maximize'),
    internalToggleMaximize: windowCall('internal_toggle_maximize'),
    isMaximized: windowCall('is_maximized'),
    isVisible: windowCall('is_visible'),
    startDragging: windowCall('start_dragging'),
    onResized: function (handler) { return listen('fw://resize', handler); },
  });

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke, Channel: Channel }),
    event: Object.freeze({ listen: listen, unlisten: unlisten }),
    window: Object.freeze({ getCurrentWindow: function () { return currentWindow; } }),
  });
  Object.defineProperty(window, '__FW__', { value: api, writable: false, configurable: false, enumerable: false });
})();
