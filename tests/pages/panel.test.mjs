// Browser tests of the settings panel (dist/panel.html): sign-in gate, the
// signed-in view, the switches, the update dialog and the panel's visibility.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { SITE_URL } from "./harness.mjs";
import {
  SHOW, HIDE, FOCUS, LISTEN, SESSION, DATA_PNG, panelHooks, openPanel, signedIn, view, windowOps, count,
  consoleErrors, click,
} from "./panel-page.mjs";

panelHooks();

describe("panel: start-up", () => {
  test("static document: title, language, texts of both views", async () => {
    const p = await openPanel();
    assert.equal(await p.page.title(), "MIVO-Vizuz");
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), "zh-CN");
    const texts = await p.page.evaluate(() => ({
      close: [document.getElementById("btn-close").textContent, document.getElementById("btn-close").title],
      labels: [...document.querySelectorAll(".stat-label")].map((e) => e.textContent),
      switches: [...document.querySelectorAll(".cb-item")].map((e) => e.textContent),
      support: document.getElementById("support-hint").textContent,
      supportTip: document.getElementById("support-hint").title,
      logoAlt: document.querySelector(".brand-logo").alt,
      logo: [document.querySelector(".brand-logo").naturalWidth, document.querySelector(".brand-logo").naturalHeight],
      drag: document.querySelector(".titlebar").hasAttribute("data-quill-drag-region"),
    }));
    assert.deepEqual(texts, {
      close: ["×", "关闭（保留后台运行，托盘可重新打开）"],
      labels: ["今日字数", "字/分钟", "累计字数"],
      switches: ["识别成功自动发送", "系统开机自动运行"],
      support: `有任何使用问题，到官网 ${SITE_URL} 加企业微信`,
      supportTip: `点击打开官网 ${SITE_URL}`,
      logoAlt: "MIVO · Talvo",
      logo: [983, 281],
      drag: true,
    });
    const listened = (await p.calls(LISTEN)).map((c) => c.args.event).sort();
    assert.deepEqual(listened, ["auth:error", "auth:expired", "auth:logged_in", "stats:updated",
      "update:available", "window:focus-changed"]);
  });

  test("signed out: the gate, one sign-in window, the panel stays hidden", async () => {
    const p = await openPanel();
    const v = await view(p);
    assert.deepEqual([v.gate, v.app, v.status, v.reopen], [true, false, "登录窗口已弹出，请扫码", false]);
    assert.equal(await count(p, "auth_start_login"), 1);
    assert.deepEqual(await windowOps(p), [HIDE]);
    // The focus event and the visibility change of one showing ask for one window only.
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    await p.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await p.settle();
    assert.equal(await count(p, "auth_get_status"), 3);
    assert.equal(await count(p, "auth_start_login"), 1);
    assert.deepEqual(await windowOps(p), [HIDE, HIDE, HIDE]);
  });

  test("while the sign-in request is under way the gate says so", async () => {
    const p = await openPanel({ auth_start_login: { hold: true } });
    assert.equal((await view(p)).status, "正在弹出登录窗口...");
    await p.release("auth_start_login", { value: { state: "s" } });
    assert.equal((await view(p)).status, "登录窗口已弹出，请扫码");
  });

  test("signed in: the view with the user, figures, settings and footer; window shown and focused", async () => {
    const p = await signedIn({
      get_stats: { value: { today_chars: 12345, cpm: 87, total_chars: 1234567, today_count: 3 } },
      get_app_info: { value: { app_version: "0.4.2", os_version: "Debian GNU/Linux 12 (bookworm)" } },
      get_ptt_key: { value: "Ctrl+Shift+F8" },
      get_auto_enter: { value: true },
      get_autostart_enabled: { value: false },
      consume_autostart_flag: { value: false },
    });
    const v = await view(p);
    assert.deepEqual([v.gate, v.app, v.nickname, v.avatar], [false, true, "小明", null]);
    assert.deepEqual(v.figures, ["12,345", "87", "1,234,567"]);
    assert.deepEqual([v.ptt, v.autoEnter, v.autostart], ["Ctrl+Shift+F8", true, false]);
    assert.deepEqual(v.about, ["MIVO-Vizuz v0.4.2", "Debian GNU/Linux 12 (bookworm)"]);
    assert.deepEqual(await windowOps(p), [SHOW, FOCUS]);
    assert.equal(await count(p, "auth_start_login"), 0);
    const logo = await p.page.evaluate(() => document.querySelector(".brand-logo").getBoundingClientRect());
    assert.deepEqual([Math.round(logo.width), logo.height], [Math.round((983 * 32) / 281), 32]);
    // Everything fits in the window: nothing scrolls.
    const size = await p.page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.scrollHeight]);
    assert.ok(size[0] <= 360 && size[1] <= 396, `the panel overflows its window: ${size}`);
  });

  test("started with the system: signed in, the panel stays in the tray", async () => {
    const p = await signedIn({ consume_autostart_flag: { value: true } });
    assert.equal((await view(p)).app, true);
    assert.deepEqual(await windowOps(p), []);
    // A later showing (tray click) consumes the spent flag and shows the panel.
    await p.setReply("consume_autostart_flag", { value: false });
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    await p.settle();
    assert.deepEqual(await windowOps(p), [SHOW, FOCUS]);
    // Losing the focus is no reason to look again.
    await p.page.evaluate(() => window.__fakeQuill.focus(false));
    await p.settle();
    assert.equal(await count(p, "auth_get_status"), 2);
  });

  test("failures at start: sign-in state unknown counts as signed out; figures and footer stay", async () => {
    const p = await openPanel({ auth_get_status: { reject: "read auth.json" } });
    assert.equal((await view(p)).gate, true);
    assert.equal(await count(p, "auth_start_login"), 1);
    assert.ok(consoleErrors(p).some((t) => t.startsWith("auth_get_status failed")));

    const q = await signedIn({
      get_stats: { reject: "open history.jsonl" },
      get_app_info: { reject: "boom" },
      get_ptt_key: { value: "F8" },
      get_auto_enter: { value: true },
      get_autostart_enabled: { reject: "no autostart entry" },
      consume_autostart_flag: { reject: "gone" },
    });
    const v = await view(q);
    assert.deepEqual(v.figures, ["—", "—", "—"]);
    assert.deepEqual(v.about, ["MIVO-Vizuz", "—"]);
    assert.deepEqual([v.ptt, v.autoEnter, v.autostart], ["F8", true, false]);
    assert.deepEqual(await windowOps(q), [SHOW, FOCUS], "a failed flag counts as not started with the system");
    assert.ok(consoleErrors(q).some((t) => t.startsWith("get_stats failed")));
    assert.ok(consoleErrors(q).some((t) => t.startsWith("get_app_info failed")));
  });

  test("figures and footer: formatting table", async () => {
    const cases = [
      [{}, { app_version: "1.0.0", os_version: "" }, ["0", "0", "0"], ["MIVO-Vizuz v1.0.0", "Linux"]],
      [{ today_chars: 0, cpm: 999, total_chars: 1000 }, { app_version: "2.1.3" }, ["0", "999", "1,000"],
        ["MIVO-Vizuz v2.1.3", "Linux"]],
    ];
    for (const [stats, info, figures, about] of cases) {
      const p = await signedIn({ get_stats: { value: stats }, get_app_info: { value: info } });
      const v = await view(p);
      assert.deepEqual([v.figures, v.about], [figures, about], JSON.stringify(stats));
    }
  });

  test("a failed settings read leaves the trigger and both switches alone", async () => {
    for (const failing of ["get_ptt_key", "get_auto_enter"]) {
      const p = await signedIn({ get_ptt_key: { value: "F8" }, get_auto_enter: { value: true },
        get_autostart_enabled: { value: true }, [failing]: { reject: "read config" } });
      const v = await view(p);
      assert.deepEqual([v.ptt, v.autoEnter, v.autostart], ["右 Alt", false, false], failing);
      assert.ok(consoleErrors(p).some((t) => t.startsWith("refreshSettings failed")), failing);
    }
  });
});

describe("panel: sign-in and sign-out", () => {
  test("signed out, then signed in by the sign-in window", async () => {
    const p = await openPanel({ get_stats: { value: { today_chars: 5, cpm: 1, total_chars: 50 } } });
    await p.clearCalls();
    await p.setReply("auth_get_status", { value: SESSION });
    await p.emit("auth:logged_in", { openid: "o-2", nickname: "Alice", avatar: DATA_PNG });
    const v = await view(p);
    assert.deepEqual([v.gate, v.app, v.nickname, v.avatar], [false, true, "Alice", DATA_PNG]);
    assert.deepEqual(v.figures, ["5", "1", "50"]);
    assert.ok(await p.page.evaluate(() => document.getElementById("user-avatar").naturalWidth === 1));
    assert.deepEqual(await windowOps(p), [SHOW, FOCUS]);
    // The next showing of the panel asks for no new sign-in window.
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    await p.settle();
    assert.equal(await count(p, "auth_start_login"), 0);
  });

  test("the QR code expires: the gate offers a new one; the next showing opens it", async () => {
    const p = await openPanel();
    await p.clearCalls();
    await p.emit("auth:expired", null);
    let v = await view(p);
    assert.deepEqual([v.gate, v.status, v.reopen], [true, "二维码已过期", true]);
    assert.deepEqual(await windowOps(p), [], "the window stays as it is");
    await click(p, "#btn-reopen-login");
    v = await view(p);
    assert.deepEqual([v.status, v.reopen], ["登录窗口已弹出，请扫码", false]);
    assert.equal(await count(p, "auth_start_login"), 1);
    // Expired again, and the panel is brought up: a new sign-in window, the panel hides.
    await p.emit("auth:expired", null);
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    await p.settle();
    assert.equal(await count(p, "auth_start_login"), 2);
    assert.deepEqual((await windowOps(p)).at(-1), HIDE);
  });

  test("the sign-in window cannot be opened: the error is shown and the next showing retries", async () => {
    const p = await openPanel({ auth_start_login: { reject: "wechat/start http 502 Bad Gateway" } });
    let v = await view(p);
    assert.deepEqual([v.gate, v.status, v.reopen], [true, "弹出失败: wechat/start http 502 Bad Gateway", true]);
    assert.ok(consoleErrors(p).some((t) => t.startsWith("auth_start_login failed")));
    await p.setReply("auth_start_login", { value: { state: "s" } });
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    await p.settle();
    v = await view(p);
    assert.deepEqual([v.status, v.reopen], ["登录窗口已弹出，请扫码", false]);
    assert.equal(await count(p, "auth_start_login"), 2);
  });

  test("a sign-in error from the service is shown as text", async () => {
    const p = await openPanel();
    await p.emit("auth:error", "<b>poll</b> failed");
    const v = await view(p);
    assert.deepEqual([v.status, v.reopen], ["登录出错: <b>poll</b> failed", true]);
    assert.equal(await p.page.evaluate(() => document.getElementById("login-status").children.length), 0);
    assert.ok(consoleErrors(p).some((t) => t.startsWith("auth:error")));
    await click(p, "#btn-reopen-login");
    assert.equal(await count(p, "auth_start_login"), 2);
  });

  test("sign-out: the gate, a new sign-in window, the panel hides; also when sign-out fails", async () => {
    for (const reply of [{ value: null }, { reject: "delete auth.json" }]) {
      const p = await signedIn({ auth_logout: reply });
      await p.clearCalls();
      await p.setReply("auth_get_status", { value: null });
      await click(p, "#btn-logout");
      const v = await view(p);
      assert.deepEqual([v.gate, v.app, v.status], [true, false, "登录窗口已弹出，请扫码"], JSON.stringify(reply));
      assert.deepEqual((await p.calls()).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:")),
        ["auth_logout", "auth_start_login"]);
      assert.deepEqual(await windowOps(p), [HIDE]);
      assert.equal(consoleErrors(p).some((t) => t.startsWith("auth_logout failed")), "reject" in reply);
    }
  });

  test("the close button hides the panel", async () => {
    const p = await signedIn();
    await p.clearCalls();
    await click(p, "#btn-close");
    assert.deepEqual(await windowOps(p), [HIDE]);
    assert.equal((await view(p)).app, true);
  });

  test("the support strip opens the web site", async () => {
    const p = await signedIn({ open_official_site: { reject: "xdg-open missing" } });
    await click(p, "#support-hint");
    assert.equal(await count(p, "open_official_site"), 1);
    assert.ok(consoleErrors(p).some((t) => t.startsWith("open_official_site failed")));
  });
});

describe("panel: outside texts", () => {
  test("markup in a nickname is shown as text", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const p = await signedIn({ auth_get_status: { value: { ...SESSION, nickname: evil } } });
    assert.equal((await view(p)).nickname, evil);
    assert.equal(await p.page.evaluate(() => document.getElementById("user-nickname").children.length), 0);
    await p.emit("auth:logged_in", { nickname: "", avatar: "" });
    assert.equal((await view(p)).nickname, "微信用户");
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  });

  test("an avatar is loaded only from an https or data address", async () => {
    const requested = [];
    const cases = [
      ["https://cdn.example.test/a.png", "https://cdn.example.test/a.png"],
      [DATA_PNG, DATA_PNG],
      ["http://cdn.example.test/a.png", null],
      ["javascript:alert(1)", null],
      ["file:///etc/passwd", null],
      ["//cdn.example.test/a.png", null],
      ["", null],
    ];
    const p = await signedIn();
    // Answer https avatars locally; note every avatar request the page makes.
    await p.page.route("**/*.example.test/**", (route) => {
      requested.push(route.request().url());
      route.fulfill({ status: 404 });
    });
    for (const [avatar, src] of cases) {
      await p.emit("auth:logged_in", { ...SESSION, avatar });
      assert.equal((await view(p)).avatar, src, avatar);
    }
    // The https avatar was asked for; give a wrongly loaded one time to show up too.
    await p.page.waitForTimeout(200);
    assert.deepEqual(requested, ["https://cdn.example.test/a.png"]);
  });

  test("update notes are shown as text", async () => {
    const p = await signedIn();
    await p.emit("update:available", { version: "9.9.9", notes: "<script>window.__pwned=1</script>\n- 修复" });
    const notes = await p.page.evaluate(() => [document.getElementById("update-notes").textContent,
      document.getElementById("update-notes").children.length]);
    assert.deepEqual(notes, ["<script>window.__pwned=1</script>\n- 修复", 0]);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  });
});

describe("panel: figures and switches", () => {
  test("figures follow stats:updated", async () => {
    const p = await signedIn({ get_stats: { value: { today_chars: 1, cpm: 2, total_chars: 3 } } });
    await p.setReply("get_stats", { value: { today_chars: 23456, cpm: 120, total_chars: 7654321 } });
    await p.emit("stats:updated", null);
    assert.deepEqual((await view(p)).figures, ["23,456", "120", "7,654,321"]);
    await p.setReply("get_stats", { reject: "open history.jsonl" });
    await p.emit("stats:updated", null);
    assert.deepEqual((await view(p)).figures, ["23,456", "120", "7,654,321"]);
  });

  for (const [box, command, getter] of [
    ["#cb-auto-enter", "set_auto_enter", "get_auto_enter"],
    ["#cb-autostart", "set_autostart_enabled", "get_autostart_enabled"],
  ]) {
    test(`${command}: each change is sent once; a failure puts the backend's value back`, async () => {
      const p = await signedIn({ [getter]: { value: false } });
      // A second signed-in showing binds nothing twice.
      await p.emit("auth:logged_in", SESSION);
      await click(p, box);
      await click(p, box);
      assert.deepEqual((await p.calls(command)).map((c) => c.args), [{ enable: true }, { enable: false }]);
      await p.setReply(command, { reject: "write config.toml" });
      await click(p, box);
      assert.equal(await p.page.isChecked(box), false, "the box shows the backend's value again");
      assert.ok(consoleErrors(p).some((t) => t.startsWith(`${command} failed`)));
    });
  }
});

describe("panel: update dialog", () => {
  test("offered: version, notes and the panel brought up, also when signed in from the tray", async () => {
    const p = await signedIn({ consume_autostart_flag: { value: true } });
    await p.emit("update:available", { version: "1.2.0", notes: "  修复若干问题\n" });
    const d = await p.page.evaluate(() => ({
      version: document.getElementById("update-version").textContent,
      notes: document.getElementById("update-notes").textContent,
      status: document.getElementById("update-status").hidden,
      // The dialog lies over the title bar, so the window cannot be dragged by it.
      top: document.elementFromPoint(100, 10).closest("#update-overlay") !== null,
    }));
    assert.deepEqual(d, { version: "v1.2.0", notes: "修复若干问题", status: true, top: true });
    assert.equal((await view(p)).dialog, true);
    assert.deepEqual(await windowOps(p), [SHOW, FOCUS]);
  });

  test("missing version and empty notes", async () => {
    const p = await signedIn();
    for (const [payload, version, notes] of [
      [{ notes: " \n\t " }, "v?", "（暂无更新说明）"],
      [null, "v?", "（暂无更新说明）"],
      [{ version: "", notes: "x" }, "v?", "x"],
    ]) {
      await p.emit("update:available", payload);
      const d = await p.page.evaluate(() => [document.getElementById("update-version").textContent,
        document.getElementById("update-notes").textContent]);
      assert.deepEqual(d, [version, notes], JSON.stringify(payload));
    }
  });

  test("apply: waiting text, then the error and the button enabled again", async () => {
    const p = await signedIn({ apply_update: { hold: true } });
    await p.emit("update:available", { version: "1.2.0", notes: "n" });
    await click(p, "#btn-update-now");
    const state = () => p.page.evaluate(() => [document.getElementById("btn-update-now").disabled,
      document.getElementById("update-status").hidden, document.getElementById("update-status").textContent]);
    assert.deepEqual(await state(), [true, false, "下载中…安装完成后将自动重启"]);
    await p.release("apply_update", { reject: "download: connection reset" });
    assert.deepEqual(await state(), [false, false, "更新失败：download: connection reset"]);
    // A second offer starts clean.
    await p.emit("update:available", { version: "1.2.1", notes: "n" });
    assert.deepEqual(await state(), [false, true, ""]);
    assert.equal(await count(p, "apply_update"), 1);
  });

  for (const button of ["#btn-update-later", "#btn-update-close"]) {
    test(`dismissed by ${button}: dismiss_update, dialog hidden, window left alone`, async () => {
      const p = await signedIn({ dismiss_update: { reject: "nothing pending" } });
      await p.emit("update:available", { version: "1.2.0", notes: "n" });
      await p.clearCalls();
      await click(p, button);
      assert.equal(await count(p, "dismiss_update"), 1);
      assert.equal((await view(p)).dialog, false);
      assert.deepEqual(await windowOps(p), []);
    });
  }

  test("signed out: an offer shows the panel, the focus that follows hides it, the dialog stays", async () => {
    const p = await openPanel();
    await p.clearCalls();
    await p.emit("update:available", { version: "1.2.0", notes: "n" });
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    await p.settle();
    assert.deepEqual(await windowOps(p), [SHOW, FOCUS, HIDE]);
    assert.equal((await view(p)).dialog, true);
  });
});

describe("panel without the page API", () => {
  for (const [opts, named] of [
    [{ noApi: true }, "window.__QUILL__"],
    [{ withoutParts: ["core"] }, "window.__QUILL__.core"],
    [{ withoutParts: ["window"] }, "window.__QUILL__.window"],
    [{ withoutParts: ["event"] }, "window.__QUILL__.event"],
  ]) {
    test(`missing ${named}: console error, static gate`, async () => {
      const p = await openPanel({}, opts);
      const errors = consoleErrors(p);
      assert.equal(errors.length, 1);
      assert.ok(errors[0].startsWith(named + " is missing"), errors[0]);
      assert.match(errors[0], /global page API setting/);
      const v = await view(p);
      assert.deepEqual([v.gate, v.app, v.status], [true, false, "正在弹出登录窗口..."]);
      if (!opts.noApi) assert.deepEqual(await p.calls(), []);
    });
  }
});
