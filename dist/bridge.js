// The setup page's bridge to the program: window.kova, over the framework's page API.
(function () {
  'use strict';

  // A rejection as an Error: the value itself when it is a sentence, else its own message, else
  // its text form.
  function toError(value) {
    if (typeof value === 'string') return new Error(value);
    if (value && typeof value.message === 'string') return new Error(value.message);
    return new Error(String(value));
  }

  function call(command, args) {
    var fw = window.__FW__;
    if (!fw || !fw.core || typeof fw.core.invoke !== 'function') {
      return Promise.reject(new Error('The page is not connected to kova.'));
    }
    return Promise.resolve()
      .then(function () { return fw.core.invoke(command, args || {}); })
      .catch(function (value) { throw toError(value); });
  }

  function nothing() { return undefined; }

  var domain = typeof window.__KOVA_DOMAIN__ === 'string' ? window.__KOVA_DOMAIN__ : undefined;

  window.kova = Object.freeze({
    hasConfig: function () { return call('has_config').then(function (v) { return v === true; }); },
    saveConfig: function (text) { return call('save_config', { text: String(text) }).then(nothing); },
    connect: function () { return call('connect').then(nothing); },
    forgetConfig: function () { return call('forget_config').then(nothing); },
    // Shows the chooser for a "config" or a "picture" file without holding up the page: a promise
    // of the chosen file's bytes (an ArrayBuffer), or null when nothing was chosen (a cancel, or
    // a later opening took this one's place).
    chooseFile: function (kind) {
      return call('choose_file', { kind: String(kind) }).then(function (v) {
        return v instanceof ArrayBuffer ? v : null;
      });
    },
    domain: domain,
  });
})();
