// When a page that opens over the whole screen (the screenshot editor, the colour picker) has drawn
// what it holds now: the program lifts the window's native cover only after the page says so.
(function () {
  'use strict';

  // Resolves once the page is on show (at once when it is).
  function whenVisible() {
    if (document.visibilityState === 'visible') return Promise.resolve();
    return new Promise(function (resolve) {
      document.addEventListener('visibilitychange', function shown() {
        if (document.visibilityState !== 'visible') return;
        document.removeEventListener('visibilitychange', shown);
        resolve();
      });
    });
  }

  // Resolves once a frame holding the current content has been drawn: two animation frames while
  // the page is on show (nothing is drawn while it is hidden).
  function nextPaint() {
    return whenVisible().then(function () {
      return new Promise(function (resolve) {
        requestAnimationFrame(function () { requestAnimationFrame(resolve); });
      });
    });
  }

  window.kovaPaint = Object.freeze({ nextPaint: nextPaint });
})();
