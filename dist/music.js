// The flyout of window "music": the quick tiles, the switches, the colour picker and screenshot
// tiles, the picked colours, the temperatures and the player of the portal's music. Everything the
// portal or the machine sends is shown as text (textContent) or, for a cover, only as a data:
// image. The Sound section is mixer.js's.
(function () {
  'use strict';

  var NOTE_MS = 4000;
  var POSITION_MS = 500;
  var TEMPS_MS = 15000;
  var TIP_DELAY_MS = 450;
  var SWITCHES = ['browser', 'files', 'awake'];
  var COVER = /^data:image\/[a-z0-9.+-]+(;[a-z0-9=.+-]+)*;base64,[a-z0-9+\/]+=*$/i;

  var fw = window.__FW__;
  var invoke = fw.core.invoke;

  var $ = function (id) { return document.getElementById(id); };
  var note = $('note');
  var temps = $('temps');
  var recent = $('recent');
  var player = $('player');
  var idle = $('idle');
  var cover = $('cover');
  var titleEl = $('title');
  var artistEl = $('artist');
  var elapsed = $('elapsed');
  var length = $('length');
  var bar = document.querySelector('#player .bar');
  var fill = $('fill');
  var playBtn = $('play');
  var playIcon = $('play-icon');
  var pauseIcon = $('pause-icon');
  var muteBtn = $('music-mute');
  var volume = $('music-volume');
  var volumeValue = $('music-volume-value');

  var music = null;
  var receivedAt = 0;
  var noteTimer = null;
  var volumeHeld = false;
  var flyoutShown = false;
  var shownKnown = false;
  var swatchCount = 0;

  function ignore() { /* nothing to say */ }

  function errorText(e) {
    if (e && typeof e === 'object' && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The note line: a text for 4 s, or emptied at once.
  function say(text) {
    if (noteTimer) clearTimeout(noteTimer);
    noteTimer = null;
    note.textContent = text || '';
    if (text) noteTimer = setTimeout(function () { note.textContent = ''; noteTimer = null; }, NOTE_MS);
  }

  function sayError(e) { say(errorText(e)); }

  // ---- the player ----

  function isNumber(v) { return typeof v === 'number' && isFinite(v); }

  function clock(seconds) {
    var s = Math.max(0, Math.floor(isNumber(seconds) ? seconds : 0));
    var m = Math.floor(s / 60);
    var r = s % 60;
    return m + ':' + (r < 10 ? '0' : '') + r;
  }

  function duration() { return music && isNumber(music.duration) && music.duration > 0 ? music.duration : 0; }

  function position() {
    if (!music) return 0;
    var p = isNumber(music.position) ? music.position : 0;
    if (music.state === 'playing') p += (Date.now() - receivedAt) / 1000;
    var d = duration();
    if (d > 0 && p > d) p = d;
    return p;
  }

  function drawPosition() {
    var d = duration();
    var p = position();
    elapsed.textContent = clock(p);
    length.textContent = clock(d);
    var ratio = d > 0 ? Math.min(1, Math.max(0, p / d)) : 0;
    fill.style.transform = 'scaleX(' + ratio + ')';
  }

  function setTitle(el, text) {
    el.title = text;
    el.setAttribute('aria-label', text);
  }

  // SVG elements have no hidden property: the attribute itself is set.
  function setHidden(el, hidden) { el.toggleAttribute('hidden', hidden); }

  function paintMute(button, muted) {
    button.classList.toggle('muted', muted);
    var on = button.querySelector('.vol-on');
    var off = button.querySelector('.vol-off');
    if (on) setHidden(on, muted);
    if (off) setHidden(off, !muted);
    setTitle(button, muted ? 'Unmute' : 'Mute');
  }

  function paintVolumeNumber(n) {
    volume.style.setProperty('--value', n + '%');
    volumeValue.textContent = String(n);
  }

  function drawVolume(r) {
    if (!isNumber(r.volume)) return;
    var muted = r.muted === true;
    paintMute(muteBtn, muted);
    if (volumeHeld) return;
    var n = muted ? 0 : Math.floor(r.volume * 100 + 0.5);
    volume.value = String(n);
    paintVolumeNumber(n);
  }

  function text(v) { return typeof v === 'string' ? v : ''; }

  function show(r) {
    receivedAt = Date.now();
    var playing = r && typeof r === 'object' && !Array.isArray(r) && typeof r.state === 'string' &&
      r.state !== '' && r.state !== 'stopped';
    music = playing ? r : null;
    player.hidden = !music;
    idle.hidden = !!music;
    if (!music) return;
    titleEl.textContent = text(music.title) || 'Unknown track';
    artistEl.textContent = [text(music.artist), text(music.album)].filter(Boolean).join(' \u00b7 ');
    var picture = text(music.cover);
    cover.style.backgroundImage = COVER.test(picture) ? 'url("' + picture + '")' : '';
    var isPlaying = music.state === 'playing';
    setHidden(playIcon, isPlaying);
    setHidden(pauseIcon, !isPlaying);
    setTitle(playBtn, isPlaying ? 'Pause' : 'Play');
    drawVolume(music);
    drawPosition();
  }

  function action(name, seconds) {
    return invoke('music_action', { action: name, seconds: seconds === undefined ? null : seconds }).catch(ignore);
  }

  $('previous').addEventListener('click', function () { action('previous'); });
  $('next').addEventListener('click', function () { action('next'); });
  playBtn.addEventListener('click', function () { action(music && music.state === 'playing' ? 'pause' : 'play'); });
  muteBtn.addEventListener('click', function () { action('mute'); });
  $('open').addEventListener('click', function () { action('open'); });
  bar.addEventListener('click', function (e) {
    var d = duration();
    if (!music || d <= 0) return;
    var box = bar.getBoundingClientRect();
    if (box.width <= 0) return;
    action('seekto', ((e.clientX - box.left) / box.width) * d);
  });

  volume.addEventListener('pointerdown', function () { volumeHeld = true; });
  ['pointerup', 'pointercancel', 'blur'].forEach(function (type) {
    volume.addEventListener(type, function () { volumeHeld = false; });
  });
  volume.addEventListener('input', function () {
    var n = Number(volume.value);
    paintVolumeNumber(n);
    action('volume', n / 100);
  });

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') action('close');
  }, true);

  // ---- tiles and switches ----

  Array.prototype.forEach.call(document.querySelectorAll('[data-quick]'), function (button) {
    button.addEventListener('click', function () {
      invoke('flyout_quick', { id: button.getAttribute('data-quick') }).catch(sayError);
    });
  });

  Array.prototype.forEach.call(document.querySelectorAll('[data-switch]'), function (button) {
    button.addEventListener('click', function () {
      invoke('flyout_toggle', { which: button.getAttribute('data-switch') }).catch(sayError);
    });
  });

  $('picker').addEventListener('click', function () { invoke('picker_start').catch(sayError); });
  $('screenshot').addEventListener('click', function () { invoke('shot_start').catch(sayError); });

  function showSwitches(state) {
    var s = state && typeof state === 'object' ? state : {};
    SWITCHES.forEach(function (name) {
      var tile = $('switch-' + name);
      var on = s[name] === true;
      tile.setAttribute('aria-pressed', on ? 'true' : 'false');
      tile.classList.toggle('on', on);
    });
  }

  // ---- temperatures ----

  function tempPart(label, value, tip) {
    var part = document.createElement('span');
    part.className = 'temp';
    if (value >= 90) part.classList.add('hot');
    else if (value >= 75) part.classList.add('warm');
    part.textContent = label + ' ' + Math.floor(value + 0.5) + '\u00b0';
    if (tip) part.title = tip;
    return part;
  }

  function showTemps(t) {
    var parts = [];
    if (t && typeof t === 'object') {
      if (isNumber(t.cpu)) parts.push(tempPart('CPU', t.cpu, ''));
      if (isNumber(t.gpu)) parts.push(tempPart('GPU', t.gpu, text(t.gpuName)));
    }
    temps.textContent = '';
    parts.forEach(function (part, i) {
      if (i > 0) {
        var sep = document.createElement('span');
        sep.className = 'temp-sep';
        sep.textContent = '\u00b7';
        temps.appendChild(sep);
      }
      temps.appendChild(part);
    });
    temps.hidden = parts.length === 0;
  }

  function readTemps() {
    if (!flyoutShown) return;
    invoke('machine_temps').then(showTemps, function () { showTemps(null); });
  }

  // ---- picked colours ----

  var SVG = 'http://www.w3.org/2000/svg';

  function xIcon() {
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', '14');
    svg.setAttribute('height', '14');
    svg.setAttribute('aria-hidden', 'true');
    ['M6 6l12 12', 'M18 6 6 18'].forEach(function (d) {
      var path = document.createElementNS(SVG, 'path');
      path.setAttribute('d', d);
      svg.appendChild(path);
    });
    return svg;
  }

  function showRecent(list, fromPick) {
    var colours = Array.isArray(list) ? list.filter(function (c) { return typeof c === 'string'; }) : [];
    if (fromPick && colours.length > 0 && colours.length >= swatchCount) say(colours[0] + ' copied');
    swatchCount = colours.length;
    recent.textContent = '';
    colours.forEach(function (colour) {
      var swatch = document.createElement('button');
      swatch.type = 'button';
      swatch.className = 'recent-colour';
      swatch.style.background = colour;
      swatch.title = colour + ' (click to copy)';
      swatch.setAttribute('aria-label', 'Copy ' + colour);
      swatch.addEventListener('click', function () {
        invoke('picker_copy', { colour: colour }).then(function () { say(colour + ' copied'); }, sayError);
      });
      recent.appendChild(swatch);
    });
    if (colours.length > 0) {
      var clear = document.createElement('button');
      clear.type = 'button';
      clear.className = 'recent-clear';
      setTitle(clear, 'Clear the picked colours');
      clear.appendChild(xIcon());
      clear.addEventListener('click', function () { invoke('picker_clear').catch(ignore); });
      recent.appendChild(clear);
    }
    recent.hidden = colours.length === 0;
  }

  // ---- tooltips ----

  var tip = null;
  var tipFor = null;
  var tipTimer = null;
  var keptTitle = null;

  function titled(el) {
    while (el && el !== document.body) {
      if (el.nodeType === 1 && (el.getAttribute('title') || el === tipFor)) return el;
      el = el.parentNode;
    }
    return null;
  }

  function placeTip() {
    if (!tip || !tipFor) return;
    var box = tipFor.getBoundingClientRect();
    var w = tip.offsetWidth;
    var h = tip.offsetHeight;
    var left = Math.min(Math.max(8, box.left + box.width / 2 - w / 2), window.innerWidth - 8 - w);
    var top = box.top - 6 - h;
    if (top < 4) top = box.bottom + 6;
    tip.style.left = Math.max(8, left) + 'px';
    tip.style.top = top + 'px';
  }

  function hideTip() {
    if (tipTimer) clearTimeout(tipTimer);
    tipTimer = null;
    if (tip) tip.remove();
    tip = null;
    if (tipFor && keptTitle !== null && !tipFor.getAttribute('title')) tipFor.setAttribute('title', keptTitle);
    tipFor = null;
    keptTitle = null;
  }

  function showTip() {
    tipTimer = null;
    if (!tipFor || !keptTitle) return;
    tip = document.createElement('div');
    tip.className = 'tip';
    tip.setAttribute('role', 'tooltip');
    tip.textContent = keptTitle;
    document.body.appendChild(tip);
    placeTip();
    requestAnimationFrame(function () { if (tip) tip.classList.add('tip-shown'); });
  }

  // A title changed while its element is hovered (Play/Pause, Mute/Unmute) is taken aside too.
  var titleWatch = new MutationObserver(function () {
    if (!tipFor) return;
    var t = tipFor.getAttribute('title');
    if (!t) return;
    keptTitle = t;
    tipFor.removeAttribute('title');
    if (tip) { tip.textContent = t; placeTip(); }
  });

  document.addEventListener('pointerover', function (e) {
    var el = titled(e.target);
    if (el === tipFor) return;
    hideTip();
    if (!el) return;
    tipFor = el;
    keptTitle = el.getAttribute('title');
    el.removeAttribute('title');
    titleWatch.disconnect();
    titleWatch.observe(el, { attributes: true, attributeFilter: ['title'] });
    tipTimer = setTimeout(showTip, TIP_DELAY_MS);
  });
  document.addEventListener('pointermove', function () {
    if (tipFor && !tip) {
      if (tipTimer) clearTimeout(tipTimer);
      tipTimer = setTimeout(showTip, TIP_DELAY_MS);
    }
  });
  document.addEventListener('pointerdown', hideTip, true);
  document.addEventListener('mouseleave', hideTip);
  document.documentElement.addEventListener('pointerleave', hideTip);

  // ---- events and start ----

  function onShown(shown) {
    flyoutShown = shown === true;
    shownKnown = true;
    if (flyoutShown) readTemps();
    else hideTip();
  }

  fw.event.listen('music:state', function (e) { show(e.payload); }).catch(ignore);
  fw.event.listen('flyout:state', function (e) { showSwitches(e.payload); }).catch(ignore);
  invoke('music_get').then(show, function () { show(null); });
  invoke('flyout_state').then(showSwitches, function () { showSwitches(null); });
  setInterval(function () { if (music && music.state === 'playing') drawPosition(); }, POSITION_MS);
  setInterval(readTemps, TEMPS_MS);
  fw.event.listen('flyout:shown', function (e) { onShown(e.payload); }).catch(ignore);
  fw.window.getCurrentWindow().isVisible().then(function (visible) {
    if (visible && !shownKnown) onShown(true);
  }, ignore);
  invoke('picker_recent').then(function (list) { showRecent(list, false); }, ignore);
  fw.event.listen('picker:recent', function (e) { showRecent(e.payload, true); }).catch(ignore);
})();
