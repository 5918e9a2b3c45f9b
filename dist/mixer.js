// The Sound section of the flyout: the output's row (mute, volume, level, the chevron) and, opened
// by the chevron in the place of the music player, one row per program that plays sound. It reads
// everything through mixer_state, asked again and again while the flyout is shown (more often
// while the list is open, since the level meters move), and sets through mixer_set; a slider held
// under the pointer is never moved by an answer. Program names reach the page as text only
// (textContent). The flyout window follows the page's height through flyout_resize.
(function () {
  'use strict';

  var FAST_MS = 250;
  var SLOW_MS = 1000;
  var MIN_LIST = 160;
  var MIN_FIT = 72;
  var SCREEN_ALLOWANCE = 24;
  var WHEEL_STEP = 2;
  var OPEN_KEY = 'kova.mixer.open';
  var SVG_NS = 'http://www.w3.org/2000/svg';

  var fw = window.__FW__;
  var invoke = fw.core.invoke;

  var $ = function (id) { return document.getElementById(id); };
  var section = $('mixer');
  var flyout = $('flyout');
  var list = $('mix-apps');
  var toggle = $('mix-toggle');

  function ignore() { /* the next answer shows what the program has */ }

  function readOpen() {
    try {
      return window.localStorage.getItem(OPEN_KEY) === '1';
    } catch (e) {
      return false;
    }
  }

  function storeOpen(value) {
    try {
      window.localStorage.setItem(OPEN_KEY, value ? '1' : '0');
    } catch (e) { /* not remembered */ }
  }

  var open = readOpen();
  var held = null;  // the id whose slider is being dragged: '' for the output
  var rows = new Map();
  var flyoutShown = true;
  var chain = 0;
  var timer = null;
  var lastHeight = 0;
  var noneLine = null;

  var output = {
    id: '',
    slider: $('mix-volume'),
    number: section.querySelector('.mix-master .mix-value'),
    fill: section.querySelector('.mix-master .mix-meter-fill'),
    mute: $('mix-mute'),
    muted: false,
    paintedMuted: null
  };

  function isNumber(v) { return typeof v === 'number' && isFinite(v); }

  // ---- painting ----

  function paintNumber(row, value) {
    row.slider.style.setProperty('--value', value + '%');
    row.number.textContent = String(value);
  }

  function paintVolume(row, volume) {
    if (!isNumber(volume)) return;
    var value = Math.min(100, Math.max(0, Math.round(volume * 100)));
    row.slider.value = String(value);
    paintNumber(row, value);
  }

  function paintMute(row, muted) {
    row.muted = muted;
    if (row.paintedMuted === muted) return;
    row.paintedMuted = muted;
    row.mute.classList.toggle('muted', muted);
    var on = row.mute.querySelector('.vol-on');
    var off = row.mute.querySelector('.vol-off');
    if (on) on.toggleAttribute('hidden', muted);
    if (off) off.toggleAttribute('hidden', !muted);
    row.mute.setAttribute('title', muted ? 'Unmute' : 'Mute');
  }

  function paintMeter(row, peak, muted) {
    var level = muted || !isNumber(peak) ? 0 : Math.min(1, Math.max(0, peak));
    row.fill.style.transform = 'scaleX(' + level + ')';
  }

  // ---- wiring a row ----

  function targetOf(row) { return row.id === '' ? null : row.id; }

  function wire(row) {
    var slider = row.slider;
    slider.addEventListener('pointerdown', function () { held = row.id; });
    ['pointerup', 'pointercancel', 'blur'].forEach(function (name) {
      slider.addEventListener(name, function () { if (held === row.id) held = null; });
    });
    slider.addEventListener('input', function () {
      var value = Number(slider.value);
      paintNumber(row, value);
      invoke('mixer_set', { id: targetOf(row), volume: value / 100, muted: null }).catch(ignore);
    });
    row.mute.addEventListener('click', function () {
      paintMute(row, !row.muted);
      invoke('mixer_set', { id: targetOf(row), volume: null, muted: row.muted }).catch(ignore);
    });
  }

  function icon(className, size, parts) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', className);
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', String(size));
    svg.setAttribute('height', String(size));
    svg.setAttribute('aria-hidden', 'true');
    parts.forEach(function (part) {
      var path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', part[0]);
      if (part[1]) path.setAttribute('class', part[1]);
      svg.appendChild(path);
    });
    return svg;
  }

  function element(tag, className) {
    var el = document.createElement(tag);
    el.className = className;
    return el;
  }

  var SPEAKER = 'M4 9h3l5-4v14l-5-4H4z';

  function makeRow(app) {
    var row = { id: app.id, muted: false, paintedMuted: null };
    row.el = element('div', 'mix-row mix-app');
    row.letter = element('span', 'mix-avatar');
    var main = element('div', 'mix-app-main');
    row.name = element('span', 'mix-name');
    var box = element('div', 'mix-slider');
    row.slider = document.createElement('input');
    row.slider.type = 'range';
    row.slider.min = '0';
    row.slider.max = '100';
    row.slider.step = '1';
    row.slider.value = '0';
    row.slider.setAttribute('aria-label', (typeof app.name === 'string' ? app.name : '') + ' volume');
    var meter = element('div', 'mix-meter');
    row.fill = element('div', 'mix-meter-fill');
    meter.appendChild(row.fill);
    box.appendChild(row.slider);
    box.appendChild(meter);
    main.appendChild(row.name);
    main.appendChild(box);
    row.number = element('span', 'mix-value');
    row.number.textContent = '0';
    row.mute = element('button', 'mix-icon');
    row.mute.type = 'button';
    row.mute.setAttribute('title', 'Mute');
    row.mute.appendChild(icon('vol-on', 16, [[SPEAKER, 'solid'], ['M15.5 9a4 4 0 0 1 0 6']]));
    var off = icon('vol-off', 16, [[SPEAKER, 'solid'], ['m16 9.5 5 5'], ['m21 9.5-5 5']]);
    off.setAttribute('hidden', '');
    row.mute.appendChild(off);
    row.el.appendChild(row.letter);
    row.el.appendChild(main);
    row.el.appendChild(row.number);
    row.el.appendChild(row.mute);
    wire(row);
    return row;
  }

  function letterOf(name) {
    var first = Array.from(name.trim())[0];
    return first ? first.toUpperCase() : '?';
  }

  // ---- an answer ----

  function paint(state) {
    if (!state || typeof state !== 'object') return;
    var outputMuted = state.muted === true;
    if (held !== '') {
      paintVolume(output, state.volume);
      paintMute(output, outputMuted);
    }
    paintMeter(output, state.peak, outputMuted);

    var apps = Array.isArray(state.apps) ? state.apps : [];
    if (apps.length > 0 && noneLine) {
      noneLine.remove();
      noneLine = null;
    }
    var seen = new Set();
    var position = 0;
    apps.forEach(function (app) {
      if (!app || typeof app.id !== 'string' || seen.has(app.id)) return;
      seen.add(app.id);
      var row = rows.get(app.id);
      if (!row) {
        row = makeRow(app);
        rows.set(app.id, row);
      }
      var at = list.children[position] || null;
      if (at !== row.el) list.insertBefore(row.el, at);
      position += 1;
      var name = typeof app.name === 'string' ? app.name : '';
      if (row.name.textContent !== name) {
        row.name.textContent = name;
        row.name.setAttribute('title', name);
      }
      row.letter.textContent = letterOf(name);
      row.el.classList.toggle('idle', app.active === false);
      var muted = app.muted === true;
      if (held !== app.id) {
        paintVolume(row, app.volume);
        paintMute(row, muted);
      }
      paintMeter(row, app.peak, muted || outputMuted);
    });
    rows.forEach(function (row, id) {
      if (seen.has(id)) return;
      row.el.remove();
      rows.delete(id);
      if (held === id) held = null;
    });
    if (seen.size === 0 && !noneLine) {
      noneLine = element('div', 'mix-none');
      noneLine.textContent = 'No app is playing sound.';
      list.appendChild(noneLine);
    }
  }

  // ---- polling, one chain at a time ----

  function poll() {
    chain += 1;
    var mine = chain;
    if (timer) clearTimeout(timer);
    timer = null;
    var next = function () {
      if (mine !== chain || !flyoutShown || document.hidden) return;
      timer = setTimeout(poll, open ? FAST_MS : SLOW_MS);
    };
    invoke('mixer_state').then(function (state) {
      section.classList.remove('mix-unavailable');
      paint(state);
    }, function () {
      section.classList.add('mix-unavailable');
    }).then(next, next);
  }

  // ---- the list ----

  function applyOpen() {
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    toggle.setAttribute('title', open ? 'Back to the music' : 'Each app\'s volume');
    section.classList.toggle('mix-open', open);
    if (open) {
      // Measured while the player is still shown, so the window keeps its height. The line shown
      // while nothing plays stays below the list (its button opens the music page).
      var sum = 0;
      ['music-divider', 'player'].forEach(function (id) {
        var el = $(id);
        if (el && !el.hidden) sum += el.getBoundingClientRect().height + 12;
      });
      list.style.height = Math.max(MIN_LIST, sum - 6) + 'px';
    } else {
      list.style.height = '';
    }
    flyout.classList.toggle('mixer-open', open);
    list.hidden = !open;
    fitList();
  }

  // The window grows with the page only as far as the screen lets it (the work area less
  // SCREEN_ALLOWANCE): on a short screen the open list gives up height (down to MIN_FIT) and
  // scrolls, so that the whole flyout stays in view.
  function fitList() {
    if (!open) return;
    var room = window.screen.availHeight - SCREEN_ALLOWANCE;
    var over = Math.ceil(flyout.getBoundingClientRect().height) - room;
    if (over <= 0) return;
    var height = list.getBoundingClientRect().height;
    list.style.height = Math.max(MIN_FIT, Math.floor(height - over)) + 'px';
  }

  toggle.addEventListener('click', function () {
    open = !open;
    storeOpen(open);
    applyOpen();
    poll();
  });

  // The wheel over a row's slider moves it as a drag does.
  section.addEventListener('wheel', function (e) {
    var area = e.target && e.target.closest ? e.target.closest('.mix-slider') : null;
    if (!area || !section.contains(area)) return;
    var slider = area.querySelector('input[type=range]');
    if (!slider) return;
    e.preventDefault();
    var value = Number(slider.value) + (e.deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP);
    slider.value = String(Math.min(100, Math.max(0, value)));
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  }, { passive: false });

  // ---- start ----

  wire(output);
  applyOpen();
  poll();
  document.addEventListener('visibilitychange', poll);
  fw.event.listen('flyout:shown', function (e) {
    flyoutShown = e.payload === true;
    if (flyoutShown) poll();
  }).catch(ignore);

  new ResizeObserver(function () {
    fitList();
    var height = Math.ceil(flyout.getBoundingClientRect().height);
    if (Math.abs(height - lastHeight) < 1) return;
    lastHeight = height;
    invoke('flyout_resize', { height: height }).catch(ignore);
  }).observe(flyout);
})();
