// The setup page: imports a WireGuard config (file, QR-code image, pasted picture or pasted
// text), then connects, and keeps retrying until the program replaces the page with the portal.
// Every text that may carry input (error sentences, the domain) is set with textContent.
(function () {
  'use strict';

  var RETRY_S = 15;
  var MESSAGES = {
    noQr: 'No QR code found in that image.',
    unreadable: 'That image couldn\'t be read (too big?).',
    notImage: 'That file isn\'t an image.',
    unknown: 'Unknown error',
  };

  var busy = false;        // a connect is running
  var saving = false;      // an import is being stored
  var retryTimer = null;   // the pending automatic retry
  var countdownTimer = null;
  var retryAction = connect;  // what the status view's first button does

  var displayName = typeof kova.domain === 'string' && kova.domain ? kova.domain : 'kova';

  function $(id) { return document.getElementById(id); }

  function messageOf(error) {
    return error && typeof error.message === 'string' && error.message ? error.message : MESSAGES.unknown;
  }

  // ---- Views ---------------------------------------------------------------------------------

  function showView(id) {
    $('setup').hidden = id !== 'setup';
    $('status').hidden = id !== 'status';
  }

  function showSetup(error) {
    showView('setup');
    $('setup-error').textContent = error || '';
    $('setup-error').hidden = !error;
  }

  // The status view: text, whether the progress line runs (and whether it sweeps at once), and the
  // buttons' texts (null hides).
  function showStatus(text, options) {
    retryAction = options.onRetry || connect;
    showView('status');
    $('progress').hidden = !options.progress;
    $('progress').classList.toggle('at-once', !!options.atOnce);
    $('status-text').textContent = text;
    $('retry').hidden = !options.retry;
    if (options.retry) $('retry').textContent = options.retry;
    $('change').hidden = !options.change;
  }

  function showChangeOffer() {
    showStatus('Reconnect, or import a different WireGuard config.', { retry: 'Reconnect', change: true });
  }

  // The program shows this page in place of a portal page whose renderer kept ending: its button
  // goes back to that page (a fresh load, through the tunnel as any).
  function showStopped() {
    showStatus('This page stopped working.', { retry: 'Try again', onRetry: backToLostPage });
  }

  function backToLostPage() {
    if (history.length > 1) history.back();
    else if (kova.domain) location.replace('https://' + kova.domain + '/');
    else lookForConfig();
  }

  // The program brings the portal back once it has seen frames of this notice drawn, and a page
  // that stands still draws none: the line sweeps from the first frame on.
  function showSwitching() {
    showStatus('The kova server isn\'t answering. Switching to another one\u2026', { progress: true, atOnce: true });
  }

  // ---- Connecting ----------------------------------------------------------------------------

  function stopRetry() {
    clearTimeout(retryTimer);
    clearInterval(countdownTimer);
    retryTimer = null;
    countdownTimer = null;
  }

  function connect() {
    stopRetry();
    if (busy) return;
    busy = true;
    attempt().then(function () { busy = false; });
  }

  function attempt() {
    showStatus('Connecting to ' + displayName + '\u2026', { progress: true });
    // On success the program replaces this page with the portal: nothing more to do.
    return kova.connect().then(function () {}, function (error) { scheduleRetry(messageOf(error)); });
  }

  // The sentence as the first of two: a full stop after one that ends without (a quote of
  // wireproxy's, an address) keeps the next from running into it.
  function asSentence(text) {
    return /[.!?\u2026]$/.test(text) ? text : text + '.';
  }

  function scheduleRetry(why) {
    var left = RETRY_S;
    why = asSentence(why);
    function text() { return why + ' Trying again in ' + left + ' s\u2026'; }
    showStatus(text(), { retry: 'Try again', change: true });
    countdownTimer = setInterval(function () {
      left = Math.max(1, left - 1);
      $('status-text').textContent = text();
    }, 1000);
    retryTimer = setTimeout(connect, RETRY_S * 1000);
  }

  // ---- Importing -----------------------------------------------------------------------------

  function importConfig(text) {
    if (busy || saving) return;
    saving = true;
    kova.saveConfig(text).then(
      function () {
        saving = false;
        $('config-text').value = '';
        connect();
      },
      function (error) {
        saving = false;
        showSetup(messageOf(error));
      });
  }

  // Reads a QR code from a picture (a chosen file or a pasted screenshot) and imports its text.
  function decodeQr(picture) {
    var url = URL.createObjectURL(picture);
    var image = new Image();
    image.onload = function () {
      URL.revokeObjectURL(url);
      loadQrReader().then(function () {
        var code;
        try {
          code = readQrCode(image);
        } catch (e) {
          showSetup(MESSAGES.unreadable);
          return;
        }
        if (code) importConfig(code.data);
        else showSetup(MESSAGES.noQr);
      }, function () { showSetup(MESSAGES.unreadable); });
    };
    image.onerror = function () {
      URL.revokeObjectURL(url);
      showSetup(MESSAGES.notImage);
    };
    image.src = url;
  }

  // The QR-code reader (a quarter of a megabyte of script) comes when a picture is first read, not
  // with the page: the page's own script, which shows its text (the switching notice among them),
  // would otherwise run only after the reader has been fetched and run.
  var qrReader = null;
  function loadQrReader() {
    if (!qrReader) {
      qrReader = new Promise(function (resolve, reject) {
        var script = document.createElement('script');
        script.src = 'jsQR.js';
        script.onload = function () { resolve(); };
        script.onerror = function () {
          qrReader = null;
          reject(new Error(MESSAGES.unreadable));
        };
        document.head.appendChild(script);
      });
    }
    return qrReader;
  }

  function readQrCode(image) {
    var canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    var context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    var pixels = context.getImageData(0, 0, canvas.width, canvas.height);
    return jsQR(pixels.data, pixels.width, pixels.height);
  }

  // The first picture on the clipboard, or null.
  function pastedPicture(event) {
    var items = event.clipboardData ? event.clipboardData.items : [];
    for (var i = 0; i < items.length; i++) {
      if (items[i].type.indexOf('image/') === 0) {
        var file = items[i].getAsFile();
        if (file) return file;
      }
    }
    return null;
  }

  // ---- Wiring --------------------------------------------------------------------------------

  // Asks kova for a file through its chooser; a new opening ends one that is still open, so a
  // chooser that never answers doesn't keep the user from trying again.
  function openChosen(kind, use) {
    kova.chooseFile(kind).then(
      function (bytes) { if (bytes) use(bytes); },
      function (error) { showSetup(messageOf(error)); });
  }

  function wire() {
    $('open-file').addEventListener('click', function () {
      openChosen('config', function (bytes) { importConfig(new TextDecoder().decode(bytes)); });
    });
    $('open-qr').addEventListener('click', function () {
      openChosen('picture', function (bytes) { decodeQr(new Blob([bytes])); });
    });
    $('paste').addEventListener('click', function () {
      $('paste-box').hidden = false;
      $('config-text').focus();
    });
    $('paste-connect').addEventListener('click', function () { importConfig($('config-text').value); });
    $('config-text').addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        importConfig($('config-text').value);
      }
    });
    document.addEventListener('paste', function (event) {
      if ($('setup').hidden) return;
      var picture = pastedPicture(event);
      if (!picture) return;  // text goes into the text field as usual
      event.preventDefault();
      decodeQr(picture);
    });
    $('retry').addEventListener('click', function () { retryAction(); });
    $('change').addEventListener('click', function () {
      if (busy) return;
      stopRetry();
      kova.forgetConfig().then(
        function () { showSetup(''); },
        function (error) { showSetup(messageOf(error)); });
    });
    window.addEventListener('online', function () {
      if (retryTimer !== null) connect();
    });
    // The program may send this page to itself with another fragment ("#change", "#switching"):
    // each fragment is a fresh start.
    window.addEventListener('hashchange', function () {
      stopRetry();
      location.reload();
    });
  }

  function start() {
    document.querySelectorAll('[data-domain]').forEach(function (el) { el.textContent = displayName; });
    wire();
    // The switching notice shows at once, without waiting for the keyring: the program brings the
    // portal back as soon as another node carries it, and the notice must be seen before that.
    if (location.hash === '#stopped') showStopped();
    else if (location.hash === '#switching') showSwitching();
    else lookForConfig();
  }

  // Asks whether a configuration is stored. Without a keyring that answers, the page says so and
  // offers to ask again, rather than offering an import that could not be kept.
  function lookForConfig() {
    showStatus('Looking for your WireGuard config\u2026', { progress: true });
    kova.hasConfig().then(
      function (stored) {
        if (!stored) showSetup('');
        else if (location.hash === '#change') showChangeOffer();
        else connect();
      },
      function (error) { showStatus(messageOf(error), { retry: 'Try again', onRetry: lookForConfig }); });
  }

  start();
})();
