// The screenshot editor of window "shot": shows the captured screens dimmed, lets the user drag
// out a region, draw on it, and copy it or hand it to the portal. Everything is kept in the
// picture's own pixels; the canvas has the picture's size and pointer positions are scaled into
// it. Texts from the program reach the page through textContent only.
(function () {
  'use strict';

  var DIM = 'rgba(0, 0, 0, 0.45)';
  var OUTLINE = '#0a84ff';
  var MIN_REGION = 4; // picture pixels: a smaller drag selects the whole picture
  var NO_ANSWER_MS = 120000;
  var CLOSE_AFTER_SAVE_MS = 1100;
  var FONT = '"Segoe UI", system-ui, sans-serif';
  var TOOL_KEYS = { p: 'pen', l: 'line', a: 'arrow', r: 'rect', m: 'marker', t: 'text' };

  var fw = window.__FW__;
  var invoke = fw.core.invoke;

  var canvas = document.getElementById('canvas');
  var ctx = canvas.getContext('2d');
  var sizeLabel = document.getElementById('size');
  var toolbar = document.getElementById('tools');
  var textInput = document.getElementById('text');
  var hint = document.getElementById('hint');
  var statusLine = document.getElementById('status');

  var shot = null; // off-screen canvas with the frame
  var region = null; // {x, y, w, h}, picture pixels
  var shapes = [];
  var current = null;
  var mode = 'select';
  var dragStart = null;
  var selecting = false; // a region drag is in progress
  var tool = 'arrow';
  var colour = '#ff3b30';
  var width = 4;
  var busy = false;
  var waiting = null;
  var noAnswer = 0;
  var starts = 0;
  var loading = null; // {tag}
  var textAt = null; // picture point where the open text began, with its size
  var frameQueued = false;

  function ignore() {}

  // Picture pixels per CSS pixel.
  function scale() {
    return shot ? shot.width / window.innerWidth : 1;
  }

  function pointOf(e) {
    var k = scale();
    return { x: e.clientX * k, y: e.clientY * k };
  }

  function normal(r) {
    return {
      x: r.w < 0 ? r.x + r.w : r.x,
      y: r.h < 0 ? r.y + r.h : r.y,
      w: Math.abs(r.w),
      h: Math.abs(r.h),
    };
  }

  // The region a drag between two points spans, in whole picture pixels: the pixels under both
  // points are in it, so a drag to the screen's last row or column takes that row or column in.
  function span(a, b) {
    var k = scale();
    var w = shot ? shot.width : 0;
    var h = shot ? shot.height : 0;
    var x = Math.max(0, Math.round(Math.floor(Math.min(a.x, b.x) / k) * k));
    var y = Math.max(0, Math.round(Math.floor(Math.min(a.y, b.y) / k) * k));
    var right = Math.min(w, Math.round((Math.floor(Math.max(a.x, b.x) / k) + 1) * k));
    var bottom = Math.min(h, Math.round((Math.floor(Math.max(a.y, b.y) / k) + 1) * k));
    return { x: x, y: y, w: Math.max(0, right - x), h: Math.max(0, bottom - y) };
  }

  function inside(r, p) {
    var n = normal(r);
    return n.x <= p.x && p.x <= n.x + n.w && n.y <= p.y && p.y <= n.y + n.h;
  }

  function setStatus(text) {
    statusLine.textContent = text;
    statusLine.hidden = false;
  }

  function stopNoAnswer() {
    if (noAnswer) clearTimeout(noAnswer);
    noAnswer = 0;
  }

  function reset() {
    region = null;
    shapes = [];
    current = null;
    mode = 'select';
    dragStart = null;
    selecting = false;
    busy = false;
    textAt = null;
    toolbar.hidden = true;
    sizeLabel.hidden = true;
    textInput.hidden = true;
    statusLine.hidden = true;
    hint.hidden = false;
    waiting = null;
    stopNoAnswer();
  }

  // ---- drawing ----

  function drawShape(c, s, dx, dy) {
    dx = dx || 0;
    dy = dy || 0;
    c.save();
    c.strokeStyle = s.colour;
    c.fillStyle = s.colour;
    c.lineWidth = s.width;
    c.lineCap = 'round';
    c.lineJoin = 'round';
    if (s.tool === 'pen' || s.tool === 'marker') {
      if (s.tool === 'marker') {
        c.globalAlpha = 0.38;
        c.lineWidth = 4 * s.width;
        c.lineCap = 'square';
      }
      c.beginPath();
      s.points.forEach(function (p, i) {
        if (i === 0) c.moveTo(p.x - dx, p.y - dy);
        else c.lineTo(p.x - dx, p.y - dy);
      });
      if (s.points.length === 1) c.lineTo(s.points[0].x - dx, s.points[0].y - dy);
      c.stroke();
    } else if (s.tool === 'line' || s.tool === 'arrow') {
      c.beginPath();
      c.moveTo(s.a.x - dx, s.a.y - dy);
      c.lineTo(s.b.x - dx, s.b.y - dy);
      c.stroke();
      if (s.tool === 'arrow') {
        var head = Math.max(12, 4 * s.width);
        var angle = Math.atan2(s.b.y - s.a.y, s.b.x - s.a.x);
        var bx = s.b.x - dx;
        var by = s.b.y - dy;
        c.beginPath();
        c.moveTo(bx, by);
        c.lineTo(bx - head * Math.cos(angle - Math.PI / 7), by - head * Math.sin(angle - Math.PI / 7));
        c.lineTo(bx - head * Math.cos(angle + Math.PI / 7), by - head * Math.sin(angle + Math.PI / 7));
        c.closePath();
        c.fill();
      }
    } else if (s.tool === 'rect') {
      var r = normal({ x: s.a.x, y: s.a.y, w: s.b.x - s.a.x, h: s.b.y - s.a.y });
      c.strokeRect(r.x - dx, r.y - dy, r.w, r.h);
    } else if (s.tool === 'text') {
      c.font = '600 ' + s.size + 'px ' + FONT;
      c.textBaseline = 'top';
      c.lineWidth = Math.max(2, s.size / 8);
      c.strokeStyle = s.colour === '#111111' ? 'rgba(255,255,255,0.8)' : 'rgba(0,0,0,0.65)';
      c.strokeText(s.text, s.a.x - dx, s.a.y - dy);
      c.fillText(s.text, s.a.x - dx, s.a.y - dy);
    }
    c.restore();
  }

  function draw() {
    if (!shot) return;
    var k = scale();
    ctx.drawImage(shot, 0, 0);
    ctx.fillStyle = DIM;
    var n = region ? normal(region) : null;
    if (!n || n.w < 1 || n.h < 1) {
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      sizeLabel.hidden = true;
      return;
    }
    ctx.fillRect(0, 0, canvas.width, n.y);
    ctx.fillRect(0, n.y + n.h, canvas.width, canvas.height - n.y - n.h);
    ctx.fillRect(0, n.y, n.x, n.h);
    ctx.fillRect(n.x + n.w, n.y, canvas.width - n.x - n.w, n.h);
    ctx.save();
    ctx.beginPath();
    ctx.rect(n.x, n.y, n.w, n.h);
    ctx.clip();
    shapes.forEach(function (s) { drawShape(ctx, s); });
    if (current) drawShape(ctx, current);
    ctx.restore();
    ctx.save();
    ctx.strokeStyle = OUTLINE;
    ctx.lineWidth = Math.max(1, k);
    ctx.setLineDash([6 * k, 4 * k]);
    ctx.strokeRect(n.x + 0.5, n.y + 0.5, n.w, n.h);
    ctx.restore();
    sizeLabel.textContent = Math.round(n.w) + ' × ' + Math.round(n.h);
    placeLabel(n);
  }

  // The size label sits above the region's top left corner (inside it at the screen's top), clear
  // of the toolbar: where the toolbar takes that place, just above or below the toolbar.
  function labelBox(n) {
    var k = scale();
    return { left: n.x / k, top: Math.max(0, n.y / k - 24), width: sizeLabel.offsetWidth, height: 22 };
  }

  function toolbarBox() {
    if (toolbar.hidden) return null;
    return {
      left: parseFloat(toolbar.style.left) || 0,
      top: parseFloat(toolbar.style.top) || 0,
      width: toolbar.offsetWidth,
      height: toolbar.offsetHeight,
    };
  }

  function overlap(a, b) {
    return !!a && !!b && a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
      b.top < a.top + a.height;
  }

  function placeLabel(n) {
    sizeLabel.hidden = false;
    var box = labelBox(n);
    var bar = toolbarBox();
    if (overlap(box, bar)) {
      var above = bar.top - box.height - 4;
      box.top = above >= 0 ? above : bar.top + bar.height + 4;
    }
    sizeLabel.style.left = box.left + 'px';
    sizeLabel.style.top = box.top + 'px';
  }

  // Moves are drawn at most once per animation frame.
  function drawSoon() {
    if (frameQueued) return;
    frameQueued = true;
    requestAnimationFrame(function () {
      frameQueued = false;
      draw();
    });
  }

  function placeToolbar() {
    if (!region) return;
    var k = scale();
    var n = normal(region);
    toolbar.hidden = false;
    var tw = toolbar.offsetWidth;
    var th = toolbar.offsetHeight;
    var right = (n.x + n.w) / k;
    var top = n.y / k;
    var bottom = (n.y + n.h) / k;
    var x = Math.min(window.innerWidth - tw - 8, Math.max(8, right - tw));
    // Below the region, else above it and its size label, else inside it at its bottom: the first
    // place on the screen that leaves the size label clear.
    var label = labelBox(n);
    var places = [bottom + 8, Math.min(top, label.top) - th - 8, bottom - th - 8];
    var fits = places.filter(function (y) { return y >= 8 && y + th <= window.innerHeight - 8; });
    var clear = fits.filter(function (y) { return !overlap(label, { left: x, top: y, width: tw, height: th }); });
    var y = clear.length ? clear[0] : fits.length ? fits[0] : Math.max(8, Math.min(window.innerHeight - th - 8, bottom + 8));
    toolbar.style.left = x + 'px';
    toolbar.style.top = y + 'px';
    placeLabel(n);
  }

  // ---- loading ----

  function clearCanvas() {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
  }

  function load() {
    var tag = starts;
    if (loading && loading.tag >= tag) return Promise.resolve();
    var mine = { tag: tag };
    loading = mine;
    reset();
    return invoke('shot_image').then(function (buffer) {
      if (starts !== tag) return;
      var view = new DataView(buffer);
      var w = view.getUint32(0, true);
      var h = view.getUint32(4, true);
      var pixels = new Uint8ClampedArray(buffer, 8, w * h * 4);
      var off = document.createElement('canvas');
      off.width = w;
      off.height = h;
      off.getContext('2d').putImageData(new ImageData(pixels, w, h), 0, 0);
      shot = off;
      canvas.width = w;
      canvas.height = h;
      draw();
    }).finally(function () {
      if (loading === mine) loading = null;
    });
  }

  // ---- text ----

  function openText(p, e) {
    var k = scale();
    var size = Math.round((14 + 3 * width) * k);
    textAt = { x: p.x, y: p.y, size: size, colour: colour };
    textInput.value = '';
    textInput.style.left = e.clientX + 'px';
    textInput.style.top = e.clientY + 'px';
    textInput.style.fontSize = size / k + 'px';
    textInput.style.height = 1.35 * size / k + 'px';
    textInput.style.color = colour;
    textInput.hidden = false;
    setTimeout(function () { textInput.focus(); }, 0);
  }

  function commitText() {
    if (!textAt) return;
    var t = textInput.value.trim();
    var at = textAt;
    textAt = null;
    textInput.hidden = true;
    if (t) {
      shapes.push({ tool: 'text', colour: at.colour, width: width, a: { x: at.x, y: at.y }, size: at.size, text: t });
      draw();
    }
  }

  function dropText() {
    textAt = null;
    textInput.hidden = true;
  }

  textInput.addEventListener('keydown', function (e) {
    e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      commitText();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      dropText();
    }
  });
  textInput.addEventListener('blur', function () { commitText(); });

  // ---- pointer ----

  function snap(a, p, shift, kind) {
    if (!shift) return p;
    var dx = p.x - a.x;
    var dy = p.y - a.y;
    if (kind === 'rect') {
      var side = Math.max(Math.abs(dx), Math.abs(dy));
      return { x: a.x + (dx < 0 ? -side : side), y: a.y + (dy < 0 ? -side : side) };
    }
    var len = Math.sqrt(dx * dx + dy * dy);
    var step = Math.PI / 4;
    var angle = Math.round(Math.atan2(dy, dx) / step) * step;
    return { x: a.x + len * Math.cos(angle), y: a.y + len * Math.sin(angle) };
  }

  canvas.addEventListener('pointerdown', function (e) {
    if (e.button === 2) {
      e.preventDefault();
      close();
      return;
    }
    if (e.button !== 0 || busy || !shot) return;
    commitText();
    hint.hidden = true;
    var p = pointOf(e);
    if (!region || (!inside(region, p) && shapes.length === 0)) {
      mode = 'select';
      toolbar.hidden = true;
      region = span(p, p);
      dragStart = p;
      selecting = true;
      canvas.setPointerCapture(e.pointerId);
      draw();
      return;
    }
    if (!inside(region, p)) return;
    if (tool === 'text') {
      e.preventDefault();
      openText(p, e);
      return;
    }
    mode = 'draw';
    var w = width * scale();
    if (tool === 'pen' || tool === 'marker') current = { tool: tool, colour: colour, width: w, points: [p] };
    else current = { tool: tool, colour: colour, width: w, a: p, b: p };
    canvas.setPointerCapture(e.pointerId);
    drawSoon();
  });

  canvas.addEventListener('pointermove', function (e) {
    if (selecting && dragStart) {
      region = span(dragStart, pointOf(e));
      drawSoon();
    } else if (mode === 'draw' && current) {
      var q = pointOf(e);
      if (current.points) current.points.push(q);
      else current.b = snap(current.a, q, e.shiftKey && current.tool !== 'text', current.tool === 'rect' ? 'rect' : 'angle');
      drawSoon();
    }
  });

  function release() {
    if (selecting) {
      selecting = false;
      dragStart = null;
      var n = normal(region);
      region = n.w < MIN_REGION || n.h < MIN_REGION ? { x: 0, y: 0, w: shot.width, h: shot.height } : n;
      draw();
      placeToolbar();
    } else if (mode === 'draw' && current) {
      shapes.push(current);
      current = null;
      mode = 'select';
      draw();
    }
  }

  canvas.addEventListener('pointerup', release);
  canvas.addEventListener('pointercancel', release);
  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  // ---- the picture, copy and save ----

  function ready() {
    if (!region || busy || selecting) return false;
    var n = normal(region);
    return n.w >= MIN_REGION && n.h >= MIN_REGION;
  }

  function picture() {
    var n = normal(region);
    var out = document.createElement('canvas');
    out.width = Math.max(1, Math.round(n.w));
    out.height = Math.max(1, Math.round(n.h));
    var c = out.getContext('2d');
    c.drawImage(shot, n.x, n.y, n.w, n.h, 0, 0, n.w, n.h);
    shapes.forEach(function (s) { drawShape(c, s, n.x, n.y); });
    return new Promise(function (resolve, reject) {
      out.toBlob(function (blob) {
        if (blob) resolve(blob);
        else reject(new Error("The picture couldn't be made."));
      }, 'image/png');
    });
  }

  function toClipboard(blob) {
    // eslint-disable-next-line no-undef
    return navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
  }

  function message(err) {
    return err && err.message ? err.message : String(err);
  }

  function copy() {
    if (!ready()) return;
    commitText();
    busy = true;
    picture().then(toClipboard).then(function () {
      close();
    }, function (err) {
      busy = false;
      setStatus('Not copied: ' + message(err));
    });
  }

  function save() {
    if (!ready()) return;
    commitText();
    busy = true;
    setStatus('Saving to kova…');
    picture().then(function (blob) {
      return toClipboard(blob).catch(ignore).then(function () { return blob.arrayBuffer(); });
    }).then(function (bytes) {
      return invoke('shot_save', bytes);
    }).then(function (id) {
      waiting = id;
    }, function (err) {
      busy = false;
      setStatus('Not saved: ' + message(err));
    });
  }

  function close() {
    invoke('shot_close').catch(ignore);
    shot = null;
    clearCanvas();
    busy = false;
    reset();
  }

  // ---- the portal's answers ----

  fw.event.listen('shot:taken', function (e) {
    var d = e.payload || {};
    if (waiting === null || d.id !== waiting) return;
    stopNoAnswer();
    noAnswer = setTimeout(function () {
      noAnswer = 0;
      busy = false;
      setStatus("kova hasn't said whether it was saved (see Media → Screenshots). It's on the clipboard.");
    }, NO_ANSWER_MS);
  }).catch(ignore);

  fw.event.listen('shot:saved', function (e) {
    var d = e.payload || {};
    if (waiting === null || d.id !== waiting) return;
    waiting = null;
    stopNoAnswer();
    if (d.error !== null && d.error !== undefined) {
      busy = false;
      setStatus('Not saved: ' + d.error);
      return;
    }
    setStatus('Saved: ' + d.path + ' (and copied)');
    var startedAt = starts;
    setTimeout(function () {
      // A screenshot started meanwhile is not closed by this one's answer.
      if (starts === startedAt) close();
    }, CLOSE_AFTER_SAVE_MS);
  }).catch(ignore);

  // ---- taking over from the window's cover ----

  // The window shows each start's frame itself, dimmed as here, from the moment it opens, and takes
  // the first drag; the page is seen once it has said that it has drawn the frame while on show,
  // with the region it holds. A region chosen on the window comes as "shot:region", and the page
  // says so again once it has drawn it.

  var nextPaint = window.kovaPaint.nextPaint;

  var start = null; // the program's number of the start whose frame the page holds

  function sayReady(tag) {
    return nextPaint().then(function () {
      if (starts !== tag || typeof start !== 'number') return;
      var n = region ? normal(region) : null;
      var held = n ? { x: n.x, y: n.y, width: n.w, height: n.h } : null;
      return invoke('shot_ready', { start: start, region: held });
    }).catch(ignore);
  }

  fw.event.listen('shot:start', function (e) {
    start = e.payload && typeof e.payload.start === 'number' ? e.payload.start : null;
    starts += 1;
    var tag = starts;
    clearCanvas();
    load().catch(function (err) {
      setStatus(message(err));
    }).then(function () {
      if (starts === tag) sayReady(tag);
    });
  }).catch(ignore);

  fw.event.listen('shot:region', function (e) {
    var d = e.payload || {};
    if (d.start !== start || !shot || busy) return;
    commitText();
    hint.hidden = true;
    mode = 'select';
    selecting = false;
    dragStart = null;
    shapes = [];
    current = null;
    region = { x: d.x, y: d.y, w: d.width, h: d.height };
    draw();
    placeToolbar();
    sayReady(starts);
  }).catch(ignore);

  // ---- buttons and keys ----

  function mark(attr, value) {
    toolbar.querySelectorAll('[data-' + attr + ']').forEach(function (b) {
      b.classList.toggle('on', b.getAttribute('data-' + attr) === String(value));
    });
  }

  function setTool(t) {
    tool = t;
    mark('tool', t);
  }

  toolbar.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.hasAttribute('data-tool')) setTool(b.getAttribute('data-tool'));
    else if (b.hasAttribute('data-colour')) {
      colour = b.getAttribute('data-colour');
      textInput.style.color = colour;
      mark('colour', colour);
    } else if (b.hasAttribute('data-width')) {
      width = Number(b.getAttribute('data-width'));
      mark('width', width);
    } else if (b.id === 'undo') {
      shapes.pop();
      draw();
    } else if (b.id === 'copy') copy();
    else if (b.id === 'save') save();
    else if (b.id === 'close') close();
  });

  document.addEventListener('keydown', function (e) {
    var key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.ctrlKey && key === 'z') {
      e.preventDefault();
      shapes.pop();
      draw();
    } else if (e.ctrlKey && key === 'c') {
      e.preventDefault();
      copy();
    } else if ((e.ctrlKey && key === 's') || key === 'Enter') {
      e.preventDefault();
      save();
    } else if (!e.ctrlKey && !e.altKey && !e.metaKey && region && TOOL_KEYS[key]) {
      setTool(TOOL_KEYS[key]);
    }
  });

  // Escape belongs to the page in both halves: the window closes the screenshot itself on an
  // Escape the page leaves alone (as when the page failed to load).
  document.addEventListener('keyup', function (e) {
    if (e.key === 'Escape') e.preventDefault();
  }, true);

  window.addEventListener('resize', function () {
    draw();
    if (!toolbar.hidden) placeToolbar();
  });

  setTool(tool);
  mark('colour', colour);
  mark('width', width);
})();
