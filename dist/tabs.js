// The tab strip: draws the state the program sends ("tabs:changed") and turns presses into tab
// commands. It keeps nothing beyond the page's life. Every title and error text is set through
// textContent or attributes.
(function () {
  'use strict';

  var DOUBLE_MS = 400; // two presses closer than this make a double press
  var DRAG_PX = 5; // horizontal movement that turns a press on a tab into a drag
  var TAB_GAP = 4; // gap between tabs when there is only one movable tab to measure it from
  var ERROR_MS = 8000;
  var REGION_DRAG_PX = 3; // movement on a drag region that starts moving the window
  var FEET_PX = 9; // the active tab's flared feet beside its box (--tab-radius)

  var fw = window.__FW__;
  var invoke = fw.core.invoke;
  var appWindow = fw.window.getCurrentWindow();

  var tabList = document.getElementById('tabs');
  var backButton = document.getElementById('back');
  var forwardButton = document.getElementById('forward');
  var maxButton = document.getElementById('max');
  var errorNote = document.getElementById('error');
  var grow = document.querySelector('.grow');

  var lastState = null;
  var lastJson = null;
  var pendingState = null;
  var editing = null; // {id, input, done}
  var drag = null; // the press that may become a drag
  var lastPress = null; // {id, time}
  var known = null; // ids drawn last time
  var regionPress = null; // a press on a drag region: {x, y}
  var lastRegionPress = -Infinity; // when the last press on a drag region was (none yet)
  var errorTimer = 0;

  function ignore() {}

  function call(cmd, args) {
    return invoke(cmd, args || {});
  }

  // ---- Colours ----

  var DEFAULT_SCHEME = { accent: '#7d8bff', accent2: '#a46bff', base: '#0a0b18', bg: '#05060f' };
  var WHITE = [255, 255, 255];
  var RED = [255, 95, 87];

  function rgb(hex) {
    var m = /^#([0-9a-fA-F]{6})$/.exec(String(hex));
    if (!m) return null;
    var n = parseInt(m[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }

  // The colour `over` laid at `amount` (0..1) over `under`.
  function mix(under, over, amount) {
    return under.map(function (c, i) { return Math.round(c + (over[i] - c) * amount); });
  }

  function css(c) {
    return 'rgb(' + c.join(', ') + ')';
  }

  function setColours(scheme) {
    var accent = rgb(scheme.accent);
    var base = rgb(scheme.base);
    var bg = rgb(scheme.bg);
    if (!accent || !base || !bg) return;
    var strip = mix(bg, accent, 0.06);
    var page = mix(mix(base, WHITE, 0.09), accent, 0.18);
    var vars = {
      '--strip-bg': strip,
      '--page': page,
      '--text': mix(strip, WHITE, 0.92),
      '--text-dim': mix(strip, WHITE, 0.55),
      '--text-faint': mix(strip, WHITE, 0.3),
      '--hover': mix(strip, WHITE, 0.07),
      '--hover-strong': mix(strip, WHITE, 0.12),
      '--line': mix(strip, WHITE, 0.13),
      '--error-bg': mix(strip, RED, 0.17),
      '--error-border': mix(strip, RED, 0.42),
      '--error-text': mix(WHITE, RED, 0.22),
    };
    var style = document.documentElement.style;
    Object.keys(vars).forEach(function (name) { style.setProperty(name, css(vars[name])); });
  }

  function applyScheme(scheme) {
    if (!scheme || typeof scheme !== 'object') return;
    var style = document.documentElement.style;
    style.setProperty('--accent', String(scheme.accent));
    style.setProperty('--accent-2', String(scheme.accent2));
    style.setProperty('--scheme-base', String(scheme.base));
    style.setProperty('--scheme-bg', String(scheme.bg));
    setColours(scheme);
  }

  // ---- Error note ----

  function showError(message) {
    errorNote.textContent = String(message);
    errorNote.title = String(message);
    errorNote.hidden = false;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(function () { errorNote.hidden = true; }, ERROR_MS);
  }

  function failWith(words) {
    return function (err) { showError(words + String(err)); };
  }

  // ---- Drawing ----

  var SVG = 'http://www.w3.org/2000/svg';

  function svg(className, viewBox, paths) {
    var el = document.createElementNS(SVG, 'svg');
    el.setAttribute('class', className);
    el.setAttribute('viewBox', viewBox);
    el.setAttribute('aria-hidden', 'true');
    paths.forEach(function (d) {
      var p = document.createElementNS(SVG, 'path');
      p.setAttribute('d', d);
      el.appendChild(p);
    });
    return el;
  }

  function terminalIcon() {
    return svg('icon', '0 0 16 16', ['M2.5 3.5h11a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1v-7a1 1 0 0 1 1-1Z',
      'm4.5 6.5 2 1.75-2 1.75', 'M8.5 10.5h3']);
  }

  function appIcon() {
    return svg('icon', '0 0 16 16', ['M2.5 2.5h11a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1Z',
      'M1.5 5.75h13', 'M3.75 4.1h.01M5.5 4.1h.01']);
  }

  function tabElement(tab, active, isNew) {
    var el = document.createElement('div');
    el.className = 'tab' + (active ? ' active' : '') + (tab.kova ? ' kova' : '') + (isNew ? ' entering' : '');
    el.setAttribute('role', 'tab');
    el.setAttribute('aria-selected', active ? 'true' : 'false');
    el.dataset.id = tab.id;
    el.title = tab.title;
    var shape = document.createElement('span');
    shape.className = 'shape';
    el.appendChild(shape);
    if (tab.terminal) el.appendChild(terminalIcon());
    else if (tab.app) el.appendChild(appIcon());
    var title = document.createElement('span');
    title.className = 'title';
    title.textContent = tab.title;
    el.appendChild(title);
    if (tab.terminal || tab.app) {
      var close = document.createElement('button');
      close.type = 'button';
      close.className = 'close';
      close.setAttribute('aria-label', 'Close ' + tab.title);
      close.title = 'Close ' + tab.title;
      close.appendChild(svg('', '0 0 10 10', ['m2 2 6 6m0-6-6 6']));
      close.addEventListener('mousedown', function (e) { e.stopPropagation(); });
      close.addEventListener('click', function (e) {
        e.stopPropagation();
        call('tab_close', { id: tab.id }).catch(ignore);
      });
      el.appendChild(close);
    }
    return el;
  }

  function draw(state) {
    var tabs = Array.isArray(state.tabs) ? state.tabs : [];
    var ids = tabs.map(function (t) { return t.id; });
    var fragment = document.createDocumentFragment();
    tabs.forEach(function (tab) {
      fragment.appendChild(tabElement(tab, tab.id === state.active, known !== null && known.indexOf(tab.id) < 0));
    });
    tabList.replaceChildren(fragment);
    known = ids;
    revealActive();
  }

  // More tabs than the list has room for scroll within it: the active one is scrolled into view,
  // its flared feet included.
  function revealActive() {
    var el = tabList.querySelector('.tab.active');
    if (!el) return;
    var list = tabList.getBoundingClientRect();
    var box = el.getBoundingClientRect();
    if (box.left - FEET_PX < list.left) tabList.scrollLeft -= list.left - (box.left - FEET_PX);
    else if (box.right + FEET_PX > list.right) tabList.scrollLeft += box.right + FEET_PX - list.right;
  }

  tabList.addEventListener('wheel', function (e) {
    if (tabList.scrollWidth <= tabList.clientWidth) return;
    e.preventDefault();
    tabList.scrollLeft += Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
  }, { passive: false });
  window.addEventListener('resize', revealActive);

  function render(state) {
    if (!state || typeof state !== 'object') return;
    backButton.disabled = !state.back;
    forwardButton.disabled = !state.forward;
    if (drag || editing) {
      pendingState = state;
      return;
    }
    var json = JSON.stringify(state);
    if (json === lastJson) return;
    lastState = state;
    lastJson = json;
    draw(state);
  }

  // After a drag or a rename: the state that waited, else the last one, drawn again.
  function redraw() {
    var state = pendingState || lastState;
    pendingState = null;
    if (!state) return;
    lastState = state;
    lastJson = JSON.stringify(state);
    draw(state);
  }

  function tabOf(id) {
    if (!lastState || !Array.isArray(lastState.tabs)) return null;
    for (var i = 0; i < lastState.tabs.length; i++) if (lastState.tabs[i].id === id) return lastState.tabs[i];
    return null;
  }

  function elementOf(id) {
    var els = tabList.querySelectorAll('.tab');
    for (var i = 0; i < els.length; i++) if (els[i].dataset.id === id) return els[i];
    return null;
  }

  // ---- Renaming ----

  function startRename(id) {
    if (editing || drag) return;
    var el = elementOf(id);
    if (!el) return;
    var title = el.querySelector('.title');
    var input = document.createElement('input');
    input.type = 'text';
    input.className = 'rename';
    input.spellcheck = false;
    input.setAttribute('aria-label', 'Tab name');
    input.value = title ? title.textContent : '';
    if (title) title.replaceWith(input);
    else el.appendChild(input);
    editing = { id: id, input: input, done: false };
    ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu'].forEach(function (type) {
      input.addEventListener(type, function (e) { e.stopPropagation(); });
    });
    input.addEventListener('keydown', function (e) {
      e.stopPropagation();
      if (e.key === 'Enter') {
        e.preventDefault();
        endRename(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        endRename(false);
      }
    });
    input.addEventListener('keyup', function (e) { e.stopPropagation(); });
    input.addEventListener('blur', function () { endRename(true); });
    input.focus();
    input.select();
    // The strip's presses leave the keyboard with the active tab: the field asks for it.
    call('strip_keys', { take: true }).catch(ignore);
  }

  function endRename(save) {
    var session = editing;
    if (!session || session.done) return;
    session.done = true;
    editing = null;
    var typed = session.input.value;
    var trimmed = typed.trim();
    // The keyboard goes back to the active tab (unless the user took it elsewhere meanwhile).
    call('strip_keys', { take: false }).catch(ignore);
    if (save) {
      if (trimmed) showTitleAtOnce(session.id, trimmed);
      call('tab_rename', { id: session.id, title: typed }).catch(ignore);
    }
    redraw();
  }

  // The new title shows before the program's own state arrives.
  function showTitleAtOnce(id, title) {
    [pendingState, lastState].forEach(function (state) {
      if (!state || !Array.isArray(state.tabs)) return;
      state.tabs.forEach(function (t) { if (t.id === id) t.title = title; });
    });
  }

  // ---- Presses on tabs, and dragging ----

  function onTabPress(e, el) {
    var id = el.dataset.id;
    var tab = tabOf(id);
    if (!tab) return;
    var now = performance.now();
    var isDouble = lastPress !== null && lastPress.id === id && now - lastPress.time < DOUBLE_MS;
    lastPress = isDouble ? null : { id: id, time: now };
    if (isDouble && tab.terminal) {
      e.preventDefault(); // the press would take the focus straight back from the field
      startRename(id);
      return;
    }
    var select = id !== lastState.active;
    if ((tab.terminal || tab.app) && !editing) {
      drag = {
        id: id, el: el, startX: e.clientX, moving: false, startIndex: 0, target: 0,
        boxes: null, gap: TAB_GAP, select: select, movable: null,
      };
      return;
    }
    if (select) call('tab_select', { id: id }).catch(ignore);
  }

  function beginMove() {
    drag.moving = true;
    lastPress = null;
    drag.movable = Array.prototype.filter.call(tabList.querySelectorAll('.tab'), function (t) {
      return !t.classList.contains('kova');
    });
    drag.boxes = drag.movable.map(function (t) { return t.getBoundingClientRect(); });
    drag.gap = drag.boxes.length > 1 ? drag.boxes[1].left - drag.boxes[0].right : TAB_GAP;
    drag.startIndex = drag.movable.indexOf(drag.el);
    drag.target = drag.startIndex;
    drag.el.classList.add('dragging');
    document.body.classList.add('dragmode');
    markLines();
  }

  function moveTo(clientX) {
    var boxes = drag.boxes;
    var box = boxes[drag.startIndex];
    var first = boxes[0];
    var last = boxes[boxes.length - 1];
    var offset = Math.max(first.left - box.left, Math.min(last.right - box.right, clientX - drag.startX));
    var left = box.left + offset;
    var right = box.right + offset;
    var target = drag.startIndex;
    for (var k = drag.startIndex + 1; k < boxes.length; k++) {
      if (right > (boxes[k].left + boxes[k].right) / 2) target = k;
    }
    for (var j = drag.startIndex - 1; j >= 0; j--) {
      if (left < (boxes[j].left + boxes[j].right) / 2) target = j;
    }
    drag.target = target;
    drag.el.style.transform = 'translateX(' + offset + 'px)';
    var room = box.width + drag.gap;
    drag.movable.forEach(function (t, i) {
      if (t === drag.el) return;
      var shift = 0;
      if (target > drag.startIndex && i > drag.startIndex && i <= target) shift = -room;
      if (target < drag.startIndex && i >= target && i < drag.startIndex) shift = room;
      t.style.transform = shift ? 'translateX(' + shift + 'px)' : '';
    });
    markLines();
  }

  // In drag mode a line stands before a tab with a left neighbour on screen, unless either of the
  // two is the lifted or the active tab.
  function markLines() {
    var order = drag.movable.filter(function (t) { return t !== drag.el; });
    order.splice(drag.target, 0, drag.el);
    var kova = tabList.querySelector('.tab.kova');
    if (kova) order.unshift(kova);
    var plain = function (t) { return t !== drag.el && !t.classList.contains('active'); };
    order.forEach(function (t, i) {
      t.classList.toggle('sep', i > 0 && plain(t) && plain(order[i - 1]));
    });
  }

  function endDrag() {
    var d = drag;
    if (!d) return;
    drag = null;
    document.body.classList.remove('dragmode');
    if (d.select) call('tab_select', { id: d.id }).catch(ignore);
    if (d.moving) {
      if (d.target !== d.startIndex) call('tab_move', { id: d.id, index: d.target + 1 }).catch(ignore);
      redraw();
    } else if (pendingState) {
      redraw();
    }
  }

  tabList.addEventListener('mousedown', function (e) {
    var el = e.target.closest('.tab');
    if (!el || !tabList.contains(el)) return;
    if (e.button === 0) {
      onTabPress(e, el);
    } else if (e.button === 1) {
      e.preventDefault();
      var tab = tabOf(el.dataset.id);
      if (tab && (tab.terminal || tab.app)) call('tab_close', { id: tab.id }).catch(ignore);
    }
  });

  window.addEventListener('mousemove', function (e) {
    if (drag) {
      if (!drag.moving && Math.abs(e.clientX - drag.startX) >= DRAG_PX) beginMove();
      if (drag.moving) moveTo(e.clientX);
      return;
    }
    if (regionPress && (e.buttons & 1)) {
      if (Math.abs(e.clientX - regionPress.x) + Math.abs(e.clientY - regionPress.y) >= REGION_DRAG_PX) {
        regionPress = null;
        appWindow.startDragging().catch(ignore);
      }
    }
  });

  window.addEventListener('mouseup', function () {
    regionPress = null;
    endDrag();
  });
  document.documentElement.addEventListener('mouseleave', function () {
    regionPress = null;
    endDrag();
  });
  window.addEventListener('blur', function () {
    regionPress = null;
    if (drag && !drag.moving) endDrag();
  });

  // ---- Drag regions: the body, the tab list and the free space ----

  function isDragRegion(target) {
    return target === document.body || target === tabList || target === grow;
  }

  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !isDragRegion(e.target)) return;
    var now = performance.now();
    if (now - lastRegionPress < DOUBLE_MS) {
      lastRegionPress = -Infinity;
      regionPress = null;
      appWindow.internalToggleMaximize().catch(ignore);
      return;
    }
    lastRegionPress = now;
    regionPress = { x: e.clientX, y: e.clientY };
  });

  // ---- Right presses: never the web view's own menu ----

  document.addEventListener('contextmenu', function (e) {
    e.preventDefault();
    if (editing && e.target === editing.input) return;
    var el = e.target.closest && e.target.closest('.tab');
    var tab = el ? tabOf(el.dataset.id) : null;
    if (tab && tab.terminal) call('tab_menu', { id: tab.id }).catch(ignore);
    else if (tab && tab.app) call('tabs_menu').catch(ignore);
    else call('app_menu').catch(ignore);
  });

  // ---- Buttons ----

  document.getElementById('reload').addEventListener('click', function () {
    var glyph = this.querySelector('.glyph');
    glyph.classList.remove('turn');
    void glyph.getBoundingClientRect();
    glyph.classList.add('turn');
    call('portal_reload').catch(failWith("Couldn't reload: "));
  });
  document.getElementById('reload').querySelector('.glyph').addEventListener('animationend', function () {
    this.classList.remove('turn');
  });
  backButton.addEventListener('click', function () {
    call('tab_history', { forward: false }).catch(failWith("Couldn't go back: "));
  });
  forwardButton.addEventListener('click', function () {
    call('tab_history', { forward: true }).catch(failWith("Couldn't go forward: "));
  });
  document.getElementById('new').addEventListener('click', function () {
    call('tab_new', { profile: null }).catch(failWith("Couldn't open a terminal: "));
  });
  document.getElementById('more').addEventListener('click', function () {
    call('tabs_menu').catch(failWith("Couldn't show the profiles: "));
  });
  document.getElementById('min').addEventListener('click', function () { appWindow.minimize().catch(ignore); });
  maxButton.addEventListener('click', function () { appWindow.toggleMaximize().catch(ignore); });
  document.getElementById('close').addEventListener('click', function () { appWindow.close().catch(ignore); });

  function showMaximized() {
    appWindow.isMaximized().then(function (maximized) {
      document.body.classList.toggle('maximized', !!maximized);
      var label = maximized ? 'Restore' : 'Maximize';
      maxButton.setAttribute('aria-label', label);
      maxButton.title = label;
    }, ignore);
  }

  // ---- Start ----

  setColours(DEFAULT_SCHEME);
  showMaximized();
  appWindow.onResized(showMaximized).catch(ignore);
  var listening = Promise.all([
    fw.event.listen('tabs:changed', function (e) { render(e.payload); }),
    fw.event.listen('tabs:scheme', function (e) { applyScheme(e.payload); }),
    fw.event.listen('tabs:rename', function (e) { startRename(e.payload); }),
    fw.event.listen('tabs:error', function (e) { showError(e.payload); }),
  ]).catch(ignore);
  listening.then(function () { return call('tabs_state'); }).then(function (state) {
    applyScheme(state && state.scheme);
    render(state);
  }, failWith('Tabs unavailable: '));
})();
