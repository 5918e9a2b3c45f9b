// The terminal page: one terminal tab's shell drawn by xterm.js. It starts the tab's shell and
// passes the user's input, the size, the titles the shell sets and clipboard operations to the
// program. Output arrives as raw bytes on a channel and is written as bytes, so characters and
// escape sequences split between two messages come out whole. Every outside text reaches the
// page through the terminal or textContent.
(function () {
  'use strict';

  var READY_MS = 600;
  var CLIPBOARD_EVENT_MS = 120;
  var ESC = '\x1b';

  var KEYS = ['background', 'foreground', 'black', 'red', 'green', 'yellow', 'blue', 'purple', 'cyan', 'white',
    'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightPurple', 'brightCyan',
    'brightWhite'];
  var THEME_NAMES = { purple: 'magenta', brightPurple: 'brightMagenta' };

  var SCHEMES = {
    'Campbell': '#0C0C0C #CCCCCC #0C0C0C #C50F1F #13A10E #C19C00 #0037DA #881798 #3A96DD #CCCCCC #767676 #E74856 #16C60C #F9F1A5 #3B78FF #B4009E #61D6D6 #F2F2F2',
    'Campbell Powershell': '#012456 #CCCCCC #0C0C0C #C50F1F #13A10E #C19C00 #0037DA #881798 #3A96DD #CCCCCC #767676 #E74856 #16C60C #F9F1A5 #3B78FF #B4009E #61D6D6 #F2F2F2',
    'One Half Dark': '#282C34 #DCDFE4 #282C34 #E06C75 #98C379 #E5C07B #61AFEF #C678DD #56B6C2 #DCDFE4 #5A6374 #E06C75 #98C379 #E5C07B #61AFEF #C678DD #56B6C2 #DCDFE4',
    'One Half Light': '#FAFAFA #383A42 #383A42 #E45649 #50A14F #C18301 #0184BC #A626A4 #0997B3 #FAFAFA #4F525D #DF6C75 #98C379 #E4C07A #61AFEF #C577DD #56B5C1 #FFFFFF',
    'Vintage': '#000000 #C0C0C0 #000000 #800000 #008000 #808000 #000080 #800080 #008080 #C0C0C0 #808080 #FF0000 #00FF00 #FFFF00 #0000FF #FF00FF #00FFFF #FFFFFF',
    'Tango Dark': '#000000 #D3D7CF #000000 #CC0000 #4E9A06 #C4A000 #3465A4 #75507B #06989A #D3D7CF #555753 #EF2929 #8AE234 #FCE94F #729FCF #AD7FA8 #34E2E2 #EEEEEC',
    'Tango Light': '#FFFFFF #555753 #000000 #CC0000 #4E9A06 #C4A000 #3465A4 #75507B #06989A #D3D7CF #555753 #EF2929 #8AE234 #FCE94F #729FCF #AD7FA8 #34E2E2 #EEEEEC',
    'Solarized Dark': '#002B36 #839496 #002B36 #DC322F #859900 #B58900 #268BD2 #D33682 #2AA198 #EEE8D5 #073642 #CB4B16 #586E75 #657B83 #839496 #6C71C4 #93A1A1 #FDF6E3',
    'Solarized Light': '#FDF6E3 #657B83 #002B36 #DC322F #859900 #B58900 #268BD2 #D33682 #2AA198 #EEE8D5 #073642 #CB4B16 #586E75 #657B83 #839496 #6C71C4 #93A1A1 #FDF6E3',
    'Dark+': '#1E1E1E #CCCCCC #000000 #CD3131 #0DBC79 #E5E510 #2472C8 #BC3FBC #11A8CD #E5E5E5 #666666 #F14C4C #23D18B #F5F543 #3B8EEA #D670D6 #29B8DB #E5E5E5',
  };

  var LIGHT_CURSOR = { 'One Half Light': '#4F525D', 'Tango Light': '#000000', 'Solarized Light': '#002B36' };

  var fw = window.__FW__;
  var invoke = fw.core.invoke;

  // ---- Colours ----

  function builtInScheme(name) {
    var colours = (SCHEMES[name] || SCHEMES.Campbell).split(' ');
    var scheme = {};
    KEYS.forEach(function (key, i) { scheme[key] = colours[i]; });
    return scheme;
  }

  // A colour that is not written in hex, as the engine reads it: "#rrggbb" for an opaque colour,
  // "rgba(r, g, b, a)" otherwise; nothing for text that is no colour.
  function resolveColour(colour) {
    var ctx = document.createElement('canvas').getContext('2d');
    ctx.fillStyle = '#000000';
    ctx.fillStyle = colour;
    var first = ctx.fillStyle;
    ctx.fillStyle = '#ffffff';
    ctx.fillStyle = colour;
    return first === ctx.fillStyle ? first : null;
  }

  // The colour at a third of its strength: hex gets the alpha byte 55. The engine has no
  // color-mix(), so other colours are resolved first and their alpha is scaled the same way.
  function translucent(colour) {
    var text = String(colour);
    var m = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.exec(text);
    if (!m) {
      var resolved = resolveColour(text);
      if (resolved === null) return undefined;
      if (resolved.charAt(0) === '#') return translucent(resolved);
      var parts = /^rgba\((\d+), (\d+), (\d+), ([\d.]+)\)$/.exec(resolved);
      if (!parts) return undefined;
      var alpha = Math.round(parseFloat(parts[4]) * 85) / 255;
      return 'rgba(' + parts[1] + ', ' + parts[2] + ', ' + parts[3] + ', ' + alpha.toFixed(3) + ')';
    }
    var hex = m[1];
    if (hex.length === 3) hex = hex.charAt(0) + hex.charAt(0) + hex.charAt(1) + hex.charAt(1) + hex.charAt(2) + hex.charAt(2);
    return '#' + hex.slice(0, 6) + '55';
  }

  function nonEmpty(value) {
    return typeof value === 'string' && value !== '';
  }

  function theme(name, userSchemes) {
    var scheme = null;
    (Array.isArray(userSchemes) ? userSchemes : []).some(function (s) {
      if (s && typeof s === 'object' && s.name === name) { scheme = s; return true; }
      return false;
    });
    if (!scheme) scheme = builtInScheme(name);
    var out = {};
    KEYS.forEach(function (key) {
      if (nonEmpty(scheme[key])) out[THEME_NAMES[key] || key] = scheme[key];
    });
    var light = LIGHT_CURSOR[nonEmpty(scheme.name) ? scheme.name : name];
    out.cursor = nonEmpty(scheme.cursorColor) ? scheme.cursorColor : (light || '#FFFFFF');
    out.selectionBackground = translucent(nonEmpty(scheme.selectionBackground) ? scheme.selectionBackground : (light || '#FFFFFF'));
    return out;
  }

  function fontFamily(face) {
    var first = nonEmpty(face) ? face : 'Cascadia Mono';
    return '"' + first.replace(/["\\]/g, '\\$&') + '", "Cascadia Mono", Consolas, monospace';
  }

  function fontSize(points) {
    var size = typeof points === 'number' && isFinite(points) && points > 0 ? points : 12;
    return Math.round((size * 4) / 3);
  }

  function cursorStyle(shape) {
    if (shape === 'underscore' || shape === 'doubleUnderscore') return 'underline';
    if (shape === 'bar') return 'bar';
    return 'block';
  }

  // ---- The page ----

  var params = new URLSearchParams(location.search);
  var tab = params.get('tab') || '';
  var profileId = params.get('profile') || '';
  var term = null;
  var readyCalled = false;

  function ready() {
    if (readyCalled) return;
    readyCalled = true;
    var show = function () {
      requestAnimationFrame(function () { document.body.classList.add('ready'); });
    };
    invoke('tab_ready', { id: tab }).then(show, show);
  }

  function focusTerminal() {
    if (term) term.focus();
  }

  function showSetupFailure(err) {
    var note = document.createElement('pre');
    note.className = 'setup-failure';
    var message = err && err.message !== undefined ? err.message : err;
    note.textContent = "The terminal couldn't start: " + String(message);
    document.body.appendChild(note);
  }

  // ---- Clipboard ----

  var pasteEventCame = false;
  var copyEventCame = false;

  function browserCopy(text) {
    var fallback = function () {
      var area = document.createElement('textarea');
      area.value = text;
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
      area.remove();
      focusTerminal();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).catch(fallback);
    } else {
      fallback();
    }
  }

  function writeClipboard(text) {
    invoke('clipboard_write', { text: text }).catch(function () { browserCopy(text); });
  }

  function copy() {
    var text = term.getSelection();
    term.clearSelection();
    if (!text) return;
    writeClipboard(text);
  }

  function pasteText(text) {
    if (typeof text === 'string' && text !== '') term.paste(text);
  }

  function paste() {
    invoke('clipboard_read').then(pasteText, function () {
      if (navigator.clipboard && navigator.clipboard.readText) {
        navigator.clipboard.readText().then(pasteText, function () { /* refused */ });
      }
    });
    focusTerminal();
  }

  function pasteKey() {
    pasteEventCame = false;
    setTimeout(function () { if (!pasteEventCame) paste(); }, CLIPBOARD_EVENT_MS);
  }

  function copyKey() {
    copyEventCame = false;
    var text = term.getSelection();
    setTimeout(function () {
      if (copyEventCame || !text) return;
      term.clearSelection();
      writeClipboard(text);
    }, CLIPBOARD_EVENT_MS);
  }

  function listenClipboardEvents() {
    document.addEventListener('paste', function (e) {
      e.preventDefault();
      e.stopPropagation();
      pasteEventCame = true;
      var text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
      if (text) pasteText(text);
      else paste();
    }, true);
    document.addEventListener('copy', function (e) {
      var text = term.getSelection();
      if (!text || !e.clipboardData) return;
      e.clipboardData.setData('text/plain', text);
      e.preventDefault();
      e.stopPropagation();
      copyEventCame = true;
      invoke('clipboard_write', { text: text }).catch(function () { /* the event has copied it */ });
      term.clearSelection();
    }, true);
  }

  // ---- Keys ----

  // Input typed or pasted before the shell runs is kept and sent, in order, once it does; a shell
  // that can't start gets none of it.
  var started = false;
  var failed = false;
  var early = [];

  function write(data) {
    invoke('terminal_write', { tab: tab, data: data }).catch(function () { /* never fails */ });
  }

  function send(data) {
    if (started) write(data);
    else if (!failed) early.push(data);
  }

  function isLetterCode(code) {
    return /^Key[A-Z]$/.test(code);
  }

  function altGraph(e) {
    return typeof e.getModifierState === 'function' && e.getModifierState('AltGraph');
  }

  // Every key event passes here before the terminal; false keeps it from the terminal. A letter
  // is the key at that place on the keyboard, whatever the layout.
  function onKey(e) {
    if (e.type !== 'keydown') return true;
    var letter = isLetterCode(e.code) ? e.code.charAt(3).toLowerCase() : String(e.key).toLowerCase();
    var ctrl = e.ctrlKey;
    var shift = e.shiftKey;
    var alt = e.altKey;
    // A key the page does not take goes on to the window's accelerators (Ctrl+Shift+T among
    // them): the tab keys are taken here, so that one press opens one tab.
    if (ctrl && shift && letter === 't') {
      e.preventDefault();
      invoke('tab_new', { profile: null }).catch(function () { /* the strip shows failures */ });
      return false;
    }
    if (ctrl && shift && letter === 'w') {
      e.preventDefault();
      invoke('tab_close', { id: tab }).catch(function () { /* nothing to report */ });
      return false;
    }
    if (ctrl && e.key === 'Tab') {
      e.preventDefault();
      invoke('tab_cycle', { step: shift ? -1 : 1 }).catch(function () { /* nothing to report */ });
      return false;
    }
    if ((ctrl && !alt && letter === 'c' && (shift || term.hasSelection())) || (ctrl && !shift && e.key === 'Insert')) {
      copyKey();
      return false;
    }
    if ((ctrl && !alt && letter === 'v') || (shift && !ctrl && e.key === 'Insert')) {
      pasteKey();
      return false;
    }
    if (ctrl && alt && isLetterCode(e.code) && !e.metaKey && !altGraph(e)) {
      e.preventDefault();
      send(ESC + String.fromCharCode(e.code.charCodeAt(3) - 64));
      return false;
    }
    if (alt && !ctrl && !e.metaKey && !altGraph(e) && (isLetterCode(e.code) || /^Digit[0-9]$/.test(e.code))) {
      e.preventDefault();
      var ch = isLetterCode(e.code) ? (shift ? letter.toUpperCase() : letter) : e.code.charAt(5);
      send(ESC + ch);
      return false;
    }
    // Ctrl and a letter of another alphabet: the control character of the key's place.
    if (ctrl && !alt && !shift && !e.metaKey && isLetterCode(e.code) && !/^[a-zA-Z]$/.test(String(e.key))) {
      e.preventDefault();
      send(String.fromCharCode(e.code.charCodeAt(3) - 64));
      return false;
    }
    return true;
  }

  // ---- Start ----

  function start() {
    setTimeout(ready, READY_MS);
    invoke('terminal_profiles').then(function (doc) {
      var profile = {};
      (doc && Array.isArray(doc.profiles) ? doc.profiles : []).some(function (p) {
        if (p && typeof p === 'object' && p.id === profileId) { profile = p; return true; }
        return false;
      });
      var colours = theme(profile.colorScheme, doc ? doc.schemes : null);
      if (nonEmpty(profile.background)) colours.background = profile.background;
      if (nonEmpty(profile.foreground)) colours.foreground = profile.foreground;
      if (colours.background) document.body.style.backgroundColor = colours.background;

      term = new Terminal({
        fontFamily: fontFamily(profile.fontFace),
        fontSize: fontSize(profile.fontSize),
        cursorStyle: cursorStyle(profile.cursorShape),
        cursorBlink: true,
        scrollback: 9001,
        theme: colours,
      });
      var fit = new FitAddon.FitAddon();
      term.loadAddon(fit);
      term.loadAddon(new WebLinksAddon.WebLinksAddon(function (event, uri) { window.open(uri, '_blank'); }));
      var element = document.getElementById('terminal');
      term.open(element);
      fit.fit();

      term.attachCustomKeyEventHandler(onKey);
      listenClipboardEvents();
      element.addEventListener('contextmenu', function (e) {
        e.preventDefault();
        if (term.hasSelection()) copy();
        else paste();
      });
      fw.event.listen('terminal:leave', function (e) {
        if (e.payload === tab) document.body.classList.add('leaving');
      }).catch(function () { /* the tab still closes */ });

      var output = new fw.core.Channel(function (bytes) {
        return new Promise(function (resolve) {
          term.write(new Uint8Array(bytes), function () {
            ready();
            resolve();
          });
        });
      });

      new ResizeObserver(function () {
        try { fit.fit(); } catch (e) { /* hidden: fitted when shown */ }
      }).observe(element);
      window.addEventListener('focus', focusTerminal);
      term.onData(send);
      term.focus();

      return invoke('terminal_start', { tab: tab, cols: term.cols, rows: term.rows, output: output }).then(function () {
        started = true;
        if (early.length) write(early.join(''));
        early = [];
        term.onResize(function (size) {
          invoke('terminal_resize', { tab: tab, cols: size.cols, rows: size.rows }).catch(function () { /* never fails */ });
        });
        term.onTitleChange(function (title) {
          if (title) invoke('tab_title', { id: tab, title: title }).catch(function () { /* never fails */ });
        });
        // The size may have changed while the shell was starting.
        invoke('terminal_resize', { tab: tab, cols: term.cols, rows: term.rows }).catch(function () { /* never fails */ });
      }, function (err) {
        failed = true;
        early = [];
        term.write(ESC + '[31m' + String(err) + ESC + '[0m\r\n');
        ready();
      });
    }).catch(showSetupFailure);
  }

  window.__kovaTerminal = {
    translucent: translucent,
    theme: theme,
    fontSize: fontSize,
    cursorStyle: cursorStyle,
    fontFamily: fontFamily,
    get term() { return term; },
  };

  start();
})();
