// The colour picker of window "picker": a loupe that follows the cursor with the 11 × 11 pixels
// around it enlarged and the middle pixel's colour text. A left click takes the colour, Escape or
// any other button cancels. The screen as it was when the picker opened lies under the loupe, so
// the user sees the pixels that are picked: the program shows each opening's frame itself over the
// page from the start and hands it over as a PNG; once the page has drawn it while on show it says
// so, and the program lets the page be seen.
(function () {
  'use strict';

  var SIZE = 132;
  var GAP = 24;

  var fw = window.__FW__;
  var invoke = fw.core.invoke;

  var screen = document.getElementById('screen');
  var loupe = document.getElementById('loupe');
  var zoom = document.getElementById('zoom');
  var ctx = zoom.getContext('2d');
  var swatch = document.getElementById('swatch');
  var hexText = document.getElementById('hex');

  var pending = false;
  var mouse = null; // {x, y}: client pixels
  var opening = 0;

  function ignore() { /* nothing to do */ }

  function draw(sample) {
    var n = sample.size || 11;
    var cell = SIZE / n;
    var grid = sample.grid || [];
    ctx.clearRect(0, 0, SIZE, SIZE);
    for (var i = 0; i < grid.length; i++) {
      ctx.fillStyle = grid[i];
      ctx.fillRect((i % n) * cell, Math.floor(i / n) * cell, cell + 1, cell + 1);
    }
    var mid = Math.floor(n / 2) * cell;
    ctx.lineWidth = 2;
    ctx.strokeStyle = '#ffffff';
    ctx.strokeRect(mid, mid, cell, cell);
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(0,0,0,0.6)';
    ctx.strokeRect(mid - 1, mid - 1, cell + 2, cell + 2);
    hexText.textContent = sample.hex;
    swatch.style.background = sample.hex;
  }

  function place() {
    if (!mouse) return;
    var w = loupe.offsetWidth;
    var h = loupe.offsetHeight;
    var x = mouse.x + GAP;
    var y = mouse.y + GAP;
    if (x + w > window.innerWidth) x = mouse.x - GAP - w;
    if (y + h > window.innerHeight) y = mouse.y - GAP - h;
    loupe.style.transform = 'translate(' + x + 'px, ' + y + 'px)';
  }

  function sample() {
    if (pending) return;
    pending = true;
    var mine = opening;
    requestAnimationFrame(function () {
      invoke('picker_at').then(function (answer) {
        if (mine !== opening || !mouse) return;
        loupe.hidden = false;
        draw(answer);
        place();
      }, ignore).finally(function () {
        pending = false;
      });
    });
  }

  document.addEventListener('mousemove', function (e) {
    mouse = { x: e.clientX, y: e.clientY };
    sample();
  });

  document.addEventListener('mousedown', function (e) {
    e.preventDefault();
    if (e.button === 0) invoke('picker_pick').catch(ignore);
    else invoke('picker_cancel').catch(ignore);
  });

  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      invoke('picker_cancel').catch(ignore);
    }
  });

  var screenContext = screen.getContext('bitmaprenderer');

  var nextPaint = window.kovaPaint.nextPaint;

  // Fetches the opening's frame and puts it, decoded, on the screen canvas (createImageBitmap
  // decodes also while the page is hidden, where an image's decode() waits for it to show), then
  // waits until the page has drawn it on show.
  function showFrame(frame) {
    return invoke('picker_frame', { frame: frame }).then(function (png) {
      // The screen's own pixels, exactly: no colour management, nothing premultiplied.
      return createImageBitmap(new Blob([png], { type: 'image/png' }), {
        premultiplyAlpha: 'none',
        colorSpaceConversion: 'none'
      });
    }).then(function (bitmap) {
      screen.width = bitmap.width;
      screen.height = bitmap.height;
      screenContext.transferFromImageBitmap(bitmap);
      screen.hidden = false;
      return nextPaint();
    }, function (error) {
      // No frame to show: the program's own stays in front, and the picker works on.
      screen.hidden = true;
      screenContext.transferFromImageBitmap(null);
      throw error;
    });
  }

  fw.event.listen('picker:frame', function (e) {
    var d = e.payload || {};
    if (typeof d.frame !== 'number') return;
    showFrame(d.frame).then(function () {
      return invoke('picker_painted', { frame: d.frame });
    }).catch(ignore);
  }).catch(ignore);

  fw.event.listen('picker:start', function () {
    opening++;
    loupe.hidden = true;
    mouse = null;
  }).catch(ignore);
})();
