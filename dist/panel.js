// The settings panel: the sign-in gate, the signed-in view (usage figures,
// trigger and its capture, two switches, web-site strip, footer) and the
// update dialog. The page also decides when its own window is visible: shown
// while someone is signed in, hidden behind the sign-in window otherwise.
(function () {
  "use strict";

  var Q = window.__QUILL__;
  var missing = !Q ? "window.__QUILL__"
    : !Q.core || typeof Q.core.invoke !== "function" ? "window.__QUILL__.core"
    : !Q.window || typeof Q.window.getCurrentWindow !== "function" ? "window.__QUILL__.window"
    : !Q.event || typeof Q.event.listen !== "function" ? "window.__QUILL__.event" : null;
  if (missing) {
    console.error(missing + " is missing: the shell injects the page API object only when the " +
      "manifest's global page API setting is on; the panel stays inactive");
    return;
  }

  var appWindow = Q.window.getCurrentWindow();

  function $(id) {
    return document.getElementById(id);
  }

  var gate = $("auth-gate");
  var loginStatus = $("login-status");
  var reopenBtn = $("btn-reopen-login");
  var appView = $("app");
  var avatarEl = $("user-avatar");
  var nicknameEl = $("user-nickname");
  var pttDisplay = $("ptt-key-display");
  var rebindBtn = $("btn-rebind-ptt");
  var cbAutoEnter = $("cb-auto-enter");
  var cbAutostart = $("cb-autostart");
  var updateOverlay = $("update-overlay");
  var updateNowBtn = $("btn-update-now");
  var updateStatus = $("update-status");

  // A request for the sign-in window is under way, or the window it opened
  // still waits for the user.
  var loginPending = false;

  function asText(v) {
    return v === undefined || v === null ? "" : String(v);
  }

  function errorText(e) {
    return e instanceof Error ? e.message : asText(e);
  }

  // A command call that always yields a promise, also when the bridge throws.
  function invoke(cmd, args) {
    try {
      return Promise.resolve(args === undefined ? Q.core.invoke(cmd) : Q.core.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Window operations are not awaited and their failures do not matter.
  function windowOp(name) {
    try {
      Promise.resolve(appWindow[name]()).catch(function () {});
    } catch (e) {
      // same as a rejected operation
    }
  }

  function listen(name, handler) {
    try {
      Promise.resolve(Q.event.listen(name, handler)).catch(function () {});
    } catch (e) {
      // a failed registration is ignored
    }
  }

  // ---- trigger names and their capture ----

  var CODE_TO_MOD = {
    ControlLeft: "Ctrl", ControlRight: "Ctrl",
    ShiftLeft: "Shift", ShiftRight: "Shift",
    AltLeft: "Alt", AltRight: "Alt",
    MetaLeft: "Win", MetaRight: "Win",
    // WebKitGTK names the Super keys this way
    OSLeft: "Win", OSRight: "Win",
  };

  var CODE_TO_SINGLE = {
    AltLeft: "LAlt", AltRight: "RAlt",
    ControlLeft: "LCtrl", ControlRight: "RCtrl",
    ShiftLeft: "LShift", ShiftRight: "RShift",
    MetaLeft: "LWin", MetaRight: "RWin",
    OSLeft: "LWin", OSRight: "RWin",
  };
  ["CapsLock", "ScrollLock", "NumLock", "Space", "Tab", "Enter", "Backspace"].forEach(function (c) {
    CODE_TO_SINGLE[c] = c;
  });
  for (var f = 1; f <= 12; f++) CODE_TO_SINGLE["F" + f] = "F" + f;

  var MOD_ORDER = { Ctrl: 0, Alt: 1, Shift: 2, Win: 3 };

  var MOUSE_BUTTON_NAME = { 1: "MouseMiddle", 3: "MouseX1", 4: "MouseX2" };

  var KEY_DISPLAY = {
    RAlt: "右 Alt", LAlt: "左 Alt",
    RCtrl: "右 Ctrl", LCtrl: "左 Ctrl",
    RShift: "右 Shift", LShift: "左 Shift",
    RWin: "右 Win", LWin: "左 Win",
    MouseX1: "鼠标后退键 (X1)", MouseX2: "鼠标前进键 (X2)", MouseMiddle: "鼠标中键",
  };

  var CAPTURE_SECONDS = 8;

  function lookup(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null;
  }

  function byModOrder(a, b) {
    return MOD_ORDER[a] - MOD_ORDER[b];
  }

  function displayCombo(trigger) {
    var t = asText(trigger);
    if (t.indexOf("+") >= 0) return t;
    return lookup(KEY_DISPLAY, t) || t;
  }

  function setPttDisplay(trigger) {
    pttDisplay.textContent = displayCombo(trigger);
  }

  function mainKeyFor(code) {
    var single = lookup(CODE_TO_SINGLE, code);
    if (single && !lookup(CODE_TO_MOD, code)) return single;
    var m = /^Key([A-Z])$/.exec(code) || /^Digit([0-9])$/.exec(code);
    return m ? m[1] : null;
  }

  // The trigger text for a set of held key codes (in the order they were
  // pressed), or null.
  function buildCombo(codes) {
    if (codes.length === 0) return null;
    if (codes.length === 1) return lookup(CODE_TO_SINGLE, codes[0]) || mainKeyFor(codes[0]);
    var mods = [];
    var main = null;
    codes.forEach(function (code) {
      var mod = lookup(CODE_TO_MOD, code);
      if (mod) {
        if (mods.indexOf(mod) < 0) mods.push(mod);
      } else {
        main = mainKeyFor(code); // the last one decides, even when it gives nothing
      }
    });
    mods.sort(byModOrder);
    if (!main) return mods.length ? mods[0] : null;
    return mods.concat([main]).join("+");
  }

  // Ends the running capture without applying it; null when none runs.
  var cancelCapture = null;

  function startRebindPtt() {
    var before = pttDisplay.textContent;
    rebindBtn.classList.add("capturing");
    rebindBtn.textContent = "取消";
    pttDisplay.classList.add("capturing");

    var pressed = [];
    var maxPressed = [];
    var committed = false;

    function showCurrent() {
      var trigger = buildCombo(maxPressed);
      pttDisplay.textContent = trigger ? displayCombo(trigger) + "（松开确认）" : "请按下任意键或组合键";
    }
    showCurrent();

    // Key activity does not extend the countdown.
    var left = CAPTURE_SECONDS;
    var timer = setInterval(function () {
      left -= 1;
      if (left <= 0) finish(false);
    }, 1000);

    function onKey(e) {
      e.preventDefault();
      e.stopPropagation();
      if (e.code === "Escape") {
        finish(false);
        return;
      }
      if (pressed.indexOf(e.code) < 0) pressed.push(e.code);
      // Of two sets of equal size the earlier one stays.
      if (pressed.length > maxPressed.length) maxPressed = pressed.slice();
      showCurrent();
    }

    function onKeyUp(e) {
      e.preventDefault();
      var i = pressed.indexOf(e.code);
      if (i >= 0) pressed.splice(i, 1);
      if (pressed.length === 0 && maxPressed.length > 0 && !committed) {
        var trigger = buildCombo(maxPressed);
        // Either way the next keys start a new combination: after a failed
        // commit the user's next choice must not fall back to this one.
        maxPressed = [];
        if (!trigger) pttDisplay.textContent = "未识别，请重试";
        else commitCombo(trigger);
      }
    }

    function onMouseDown(e) {
      // A press on the capture button itself reaches its click handler,
      // which cancels the capture.
      if (rebindBtn.contains(e.target)) return;
      e.preventDefault();
      e.stopPropagation();
      var name = lookup(MOUSE_BUTTON_NAME, e.button);
      if (!name) {
        pttDisplay.textContent = e.button === 0 ? "不支持鼠标左键"
          : e.button === 2 ? "不支持鼠标右键" : "不支持: button=" + e.button;
        return;
      }
      var parts = [];
      if (e.ctrlKey) parts.push("Ctrl");
      if (e.altKey) parts.push("Alt");
      if (e.shiftKey) parts.push("Shift");
      if (e.metaKey) parts.push("Win");
      parts.push(name);
      commitCombo(parts.join("+"));
    }

    function onContextMenu(e) {
      e.preventDefault();
    }

    async function commitCombo(trigger) {
      try {
        await invoke("set_ptt_key", { name: trigger });
      } catch (e) {
        pttDisplay.textContent = "设置失败";
        return;
      }
      setPttDisplay(trigger);
      finish(true);
    }

    async function finish(applied) {
      if (committed) return;
      committed = true;
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("keyup", onKeyUp, true);
      document.removeEventListener("mousedown", onMouseDown, true);
      document.removeEventListener("contextmenu", onContextMenu, true);
      clearInterval(timer);
      rebindBtn.classList.remove("capturing");
      pttDisplay.classList.remove("capturing");
      rebindBtn.textContent = "修改";
      rebindBtn.dataset.capturing = "";
      cancelCapture = null;
      if (!applied) {
        pttDisplay.textContent = before;
        // set_ptt_key puts a new trigger in force itself; only an unapplied
        // end needs the stored one back.
        try {
          await invoke("resume_ptt_hook");
        } catch (e) {
          // the trigger stays as the backend has it
        }
      }
    }

    document.addEventListener("keydown", onKey, true);
    document.addEventListener("keyup", onKeyUp, true);
    document.addEventListener("mousedown", onMouseDown, true);
    document.addEventListener("contextmenu", onContextMenu, true);
    rebindBtn.dataset.capturing = "1";
    cancelCapture = function () {
      finish(false);
    };
    invoke("pause_ptt_hook").catch(function () {});
  }

  // ---- signed-in view ----

  function fmt(n) {
    var v = Number(n === undefined || n === null ? 0 : n);
    if (!isFinite(v)) v = 0;
    return v.toLocaleString("zh-CN");
  }

  // Only https and data addresses are loaded as the avatar.
  function safeImageUrl(v) {
    var s = asText(v).trim();
    if (!s) return "";
    try {
      var proto = new URL(s).protocol;
      return proto === "https:" || proto === "data:" ? s : "";
    } catch (e) {
      return "";
    }
  }

  async function refreshStats() {
    var s;
    try {
      s = await invoke("get_stats");
    } catch (e) {
      console.error("get_stats failed", e);
      return;
    }
    s = s || {};
    $("today-chars").textContent = fmt(s.today_chars);
    $("today-cpm").textContent = fmt(s.cpm);
    $("total-chars").textContent = fmt(s.total_chars);
  }

  async function refreshAbout() {
    var info;
    try {
      info = await invoke("get_app_info");
    } catch (e) {
      console.error("get_app_info failed", e);
      return;
    }
    info = info || {};
    $("about-app").textContent = "MIVO-Vizuz v" + asText(info.app_version);
    $("about-os").textContent = asText(info.os_version) || "Linux";
  }

  async function refreshSettings() {
    var r;
    try {
      r = await Promise.all([
        invoke("get_ptt_key"),
        invoke("get_auto_enter"),
        invoke("get_autostart_enabled").catch(function () {
          return false;
        }),
      ]);
    } catch (e) {
      console.error("refreshSettings failed", e);
      return;
    }
    setPttDisplay(r[0]);
    cbAutoEnter.checked = r[1] === true;
    cbAutostart.checked = r[2] === true;
  }

  // Attaches a handler once, however often the signed-in view is shown.
  function bindOnce(el, type, handler) {
    if (el.dataset.bound === "1") return;
    el.dataset.bound = "1";
    el.addEventListener(type, handler);
  }

  function bindSwitch(box, command) {
    bindOnce(box, "change", async function () {
      try {
        await invoke(command, { enable: box.checked });
      } catch (e) {
        console.error(command + " failed", e);
        refreshSettings();
      }
    });
  }

  function bindSettings() {
    bindOnce(rebindBtn, "click", function () {
      if (rebindBtn.dataset.capturing === "1" && cancelCapture) cancelCapture();
      else startRebindPtt();
    });
    bindSwitch(cbAutoEnter, "set_auto_enter");
    bindSwitch(cbAutostart, "set_autostart_enabled");
  }

  async function showAuthed(session) {
    session = session || {};
    gate.hidden = true;
    appView.hidden = false;
    nicknameEl.textContent = asText(session.nickname) || "微信用户";
    var avatar = safeImageUrl(session.avatar);
    if (avatar) avatarEl.src = avatar;
    else avatarEl.removeAttribute("src");
    refreshStats();
    refreshSettings();
    refreshAbout();
    bindSettings();
    var startedWithSystem = false;
    try {
      startedWithSystem = (await invoke("consume_autostart_flag")) === true;
    } catch (e) {
      startedWithSystem = false;
    }
    // A start with the system leaves the panel in the tray.
    if (!startedWithSystem) {
      windowOp("show");
      windowOp("setFocus");
    }
  }

  // ---- sign-in gate ----

  function setLoginStatus(text) {
    loginStatus.textContent = text;
  }

  async function openLoginWindow() {
    if (loginPending) return;
    loginPending = true;
    setLoginStatus("正在弹出登录窗口...");
    reopenBtn.hidden = true;
    try {
      await invoke("auth_start_login");
    } catch (e) {
      console.error("auth_start_login failed", e);
      setLoginStatus("弹出失败: " + errorText(e));
      reopenBtn.hidden = false;
      loginPending = false;
      return;
    }
    setLoginStatus("登录窗口已弹出，请扫码");
  }

  // Signed out, only the sign-in window is on screen.
  function showUnauthed() {
    appView.hidden = true;
    gate.hidden = false;
    if (!loginPending) openLoginWindow();
    windowOp("hide");
  }

  async function refreshAuth() {
    var session;
    try {
      session = await invoke("auth_get_status");
    } catch (e) {
      console.error("auth_get_status failed", e);
      showUnauthed();
      return;
    }
    if (session && typeof session === "object") showAuthed(session);
    else showUnauthed();
  }

  function loginFailed(text) {
    loginPending = false;
    setLoginStatus(text);
    reopenBtn.hidden = false;
  }

  // ---- update dialog ----

  function showUpdateModal(version, notes) {
    $("update-version").textContent = "v" + version;
    $("update-notes").textContent = notes.trim() || "（暂无更新说明）";
    updateStatus.hidden = true;
    updateStatus.textContent = "";
    updateNowBtn.disabled = false;
    updateOverlay.hidden = false;
    // The program may sit in the tray only at this moment.
    windowOp("show");
    windowOp("setFocus");
  }

  function hideUpdateModal() {
    updateOverlay.hidden = true;
  }

  async function later() {
    try {
      await invoke("dismiss_update");
    } catch (e) {
      // dismissing cannot go wrong in a way the user could act on
    }
    hideUpdateModal();
  }

  function bindUpdateHandlers() {
    bindOnce(updateNowBtn, "click", async function () {
      updateNowBtn.disabled = true;
      updateStatus.hidden = false;
      updateStatus.textContent = "下载中…安装完成后将自动重启";
      try {
        // On success the program installs the update and restarts.
        await invoke("apply_update");
      } catch (e) {
        updateStatus.textContent = "更新失败：" + errorText(e);
        updateNowBtn.disabled = false;
      }
    });
    bindOnce($("btn-update-later"), "click", later);
    bindOnce($("btn-update-close"), "click", later);
  }

  // ---- start ----

  $("support-hint").addEventListener("click", function () {
    invoke("open_official_site").catch(function (e) {
      console.error("open_official_site failed", e);
    });
  });
  reopenBtn.addEventListener("click", function () {
    loginPending = false;
    openLoginWindow();
  });
  $("btn-close").addEventListener("click", function () {
    windowOp("hide");
  });
  $("btn-logout").addEventListener("click", async function () {
    try {
      await invoke("auth_logout");
    } catch (e) {
      console.error("auth_logout failed", e);
    }
    loginPending = false;
    showUnauthed();
  });
  listen("update:available", function (e) {
    var p = (e && e.payload) || {};
    showUpdateModal(asText(p.version) || "?", asText(p.notes));
  });
  bindUpdateHandlers();
  listen("stats:updated", function () {
    refreshStats();
  });
  listen("auth:logged_in", function (e) {
    loginPending = false;
    showAuthed(e && e.payload);
  });
  listen("auth:expired", function () {
    loginFailed("二维码已过期");
  });
  listen("auth:error", function (e) {
    var text = asText(e && e.payload);
    console.error("auth:error", text);
    loginFailed("登录出错: " + text);
  });
  try {
    Promise.resolve(appWindow.onFocusChanged(function (e) {
      if (e && e.payload === true) refreshAuth();
    })).catch(function () {});
  } catch (e) {
    // a failed registration is ignored
  }
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") refreshAuth();
  });
  refreshAuth();
})();
