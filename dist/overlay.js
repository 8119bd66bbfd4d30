// The dictation overlay: shows the phase, the live partial transcript, the
// final text or a warning, and sizes its own window to the text. It listens to
// three events of the dictation pipeline and calls no command.
(function () {
  "use strict";

  var MIN_W = 200; // narrowest window width
  var MAX_W = 360; // widest window width
  var HEIGHT = 64; // window height, fixed
  // dot 7 + gap 8 + card padding 2 x 12 + body padding 2 x 12 + safety margin 5
  var EXTRA = 68;
  var MAX_TEXT_W = MAX_W - EXTRA; // widest text shown
  var RESIZE_THRESHOLD = 12; // smallest width change worth a resize
  var FADE_MS = 320; // matches the body's opacity transition
  var ELLIPSIS = "\u2026";
  var NO_SIGNAL_TEXT = "\u26a0 未检测到声音";
  var WARNING_PHASES = ["no-signal", "device-lost", "device-error"];

  var Q = window.__QUILL__;
  var missing = !Q ? "window.__QUILL__" : !Q.event ? "window.__QUILL__.event"
    : !Q.window ? "window.__QUILL__.window" : null;
  if (missing) {
    console.error(missing + " is missing: the shell injects the page API object only when the " +
      "manifest's global page API setting is on; the overlay stays idle");
    return;
  }

  var appWindow = Q.window.getCurrentWindow();
  var body = document.body;
  var textEl = document.querySelector(".text");
  var measureEl = document.createElement("span");
  measureEl.className = "measure";
  body.appendChild(measureEl);

  var lastW = MIN_W;
  var lastDisplay = "";
  var lastPartial = "";
  var fadeTimer = null;

  function asText(v) {
    return v === undefined || v === null ? "" : String(v);
  }

  // Laid-out width of a text in whole CSS pixels. Outside text is always
  // written as text, never as markup.
  function measure(s) {
    measureEl.textContent = s;
    return measureEl.offsetWidth;
  }

  // The longest tail of `full` (in UTF-16 code units) that fits in maxW
  // behind a leading ellipsis.
  function fitTail(full, maxW) {
    if (!full) return "";
    if (measure(full) <= maxW) return full;
    var lo = 0;
    var hi = full.length;
    while (lo < hi) {
      var mid = Math.floor((lo + hi + 1) / 2);
      if (measure(ELLIPSIS + full.slice(full.length - mid)) <= maxW) lo = mid;
      else hi = mid - 1;
    }
    return lo === 0 ? ELLIPSIS : ELLIPSIS + full.slice(full.length - lo);
  }

  async function setTextAndResize(displayText) {
    var t = displayText || "";
    var fullW = Math.ceil(measure(t));
    var target;
    var shown;
    if (fullW + EXTRA <= MAX_W) {
      target = Math.max(MIN_W, fullW + EXTRA);
      shown = t;
    } else {
      target = MAX_W;
      shown = fitTail(t, MAX_TEXT_W);
    }
    if (shown !== lastDisplay) {
      lastDisplay = shown;
      textEl.textContent = shown || " ";
    }
    if (Math.abs(target - lastW) >= RESIZE_THRESHOLD) {
      // Remember the request first, so a call that starts while this resize
      // is still under way compares against the newest width.
      lastW = target;
      try {
        await appWindow.setSize(new Q.window.LogicalSize(target, HEIGHT));
      } catch (e) {
        console.error("setSize failed", e);
      }
    }
  }

  function resetWidth() {
    lastW = MIN_W;
    lastDisplay = "";
    // Not awaited; a failure here is of no consequence and is not logged.
    try {
      Promise.resolve(appWindow.setSize(new Q.window.LogicalSize(MIN_W, HEIGHT))).catch(function () {});
    } catch (e) {
      // same as a rejected resize
    }
  }

  function cancelFade() {
    if (fadeTimer !== null) {
      clearTimeout(fadeTimer);
      fadeTimer = null;
      body.classList.remove("fading");
    }
  }

  function startFade() {
    body.classList.add("fading");
    fadeTimer = setTimeout(function () {
      fadeTimer = null;
      body.classList.remove("fading");
      body.setAttribute("data-phase", "idle");
      lastDisplay = "";
      textEl.textContent = " ";
    }, FADE_MS);
  }

  function onPartial(e) {
    var t = asText(e && e.payload);
    if (t === lastPartial) return;
    lastPartial = t;
    if (t) setTextAndResize(t);
  }

  function onPolished(e) {
    setTextAndResize(asText(e && e.payload));
  }

  function onStatus(e) {
    var p = e && e.payload;
    var phase = asText(p && p.phase) || "idle";
    // A newer status wins over a fade still under way.
    cancelFade();
    body.setAttribute("data-phase", phase);
    if (phase === "recording") {
      lastPartial = "";
      resetWidth();
      setTextAndResize("聆听中…");
    } else if (phase === "polishing") {
      setTextAndResize("润色中…");
    } else if (WARNING_PHASES.indexOf(phase) >= 0) {
      setTextAndResize(asText(p && p.message) || NO_SIGNAL_TEXT);
    } else if (phase === "hide") {
      startFade();
    }
  }

  function listen(name, handler) {
    function failed(err) {
      console.error("listening to " + name + " failed", err);
    }
    try {
      Promise.resolve(Q.event.listen(name, handler)).catch(failed);
    } catch (err) {
      failed(err);
    }
  }

  listen("voice:partial", onPartial);
  listen("voice:polished", onPolished);
  listen("voice:status", onStatus);
})();
