// Browser tests of the panel's trigger capture: the user presses the new
// trigger in the panel and it is stored with set_ptt_key.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { panelHooks, signedIn, view, count, click } from "./panel-page.mjs";

panelHooks();

const ORANGE = "rgb(255, 149, 0)";
const ASK = "请按下任意键或组合键";

// The capture as the user sees it.
async function capture(p) {
  return p.page.evaluate(() => {
    const d = document.getElementById("ptt-key-display");
    const b = document.getElementById("btn-rebind-ptt");
    return {
      display: d.textContent,
      button: b.textContent,
      running: b.dataset.capturing === "1",
      orange: getComputedStyle(d).color === "rgb(255, 149, 0)" && getComputedStyle(b).color === "rgb(255, 149, 0)",
    };
  });
}

const start = (p) => click(p, "#btn-rebind-ptt");

async function stored(p) {
  return (await p.calls("set_ptt_key")).map((c) => c.args.name);
}

// Key presses through the browser's real input path: "+Code" down, "-Code" up.
// Codes the automation layout lacks (the Super keys as WebKitGTK names them)
// are dispatched as events.
async function keys(p, seq) {
  for (const step of seq) {
    const type = step[0] === "+" ? "keydown" : "keyup";
    const code = step.slice(1);
    if (code.startsWith("OS")) {
      await p.page.evaluate(([t, c]) => document.activeElement.dispatchEvent(
        new KeyboardEvent(t, { code: c, key: "Meta", bubbles: true, cancelable: true })), [type, code]);
    } else if (type === "keydown") {
      await p.page.keyboard.down(code);
    } else {
      await p.page.keyboard.up(code);
    }
  }
  await p.settle();
}

// A mouse press dispatched on the figures; returns whether its default was prevented.
async function mouseDown(p, init) {
  const prevented = await p.page.evaluate((i) => !document.getElementById("today-chars").dispatchEvent(
    new MouseEvent("mousedown", { bubbles: true, cancelable: true, ...i })), init);
  await p.settle();
  return prevented;
}

async function contextMenuPrevented(p) {
  return p.page.evaluate(() => !document.getElementById("today-chars").dispatchEvent(
    new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 })));
}

describe("trigger capture", () => {
  test("key combinations: what is stored and shown", async () => {
    const cases = [
      [["+AltRight"], "右 Alt（松开确认）", ["-AltRight"], "RAlt", "右 Alt"],
      [["+ControlLeft", "+KeyA", "-KeyA", "+KeyB"], "Ctrl+A（松开确认）", ["-KeyB", "-ControlLeft"], "Ctrl+A", "Ctrl+A"],
      [["+ControlLeft", "+ShiftRight"], "Ctrl（松开确认）", ["-ShiftRight", "-ControlLeft"], "Ctrl", "Ctrl"],
      [["+ShiftLeft", "+F8", "+ControlLeft"], "Ctrl+Shift+F8（松开确认）", ["-F8", "-ShiftLeft", "-ControlLeft"],
        "Ctrl+Shift+F8", "Ctrl+Shift+F8"],
      [["+BracketLeft", "+KeyA"], "A（松开确认）", ["-BracketLeft", "-KeyA"], "A", "A"],
      [["+Digit7"], "7（松开确认）", ["-Digit7"], "7", "7"],
      [["+F8"], "F8（松开确认）", ["-F8"], "F8", "F8"],
      [["+ControlRight"], "右 Ctrl（松开确认）", ["-ControlRight"], "RCtrl", "右 Ctrl"],
      [["+MetaLeft"], "左 Win（松开确认）", ["-MetaLeft"], "LWin", "左 Win"],
      [["+OSLeft"], "左 Win（松开确认）", ["-OSLeft"], "LWin", "左 Win"],
      [["+OSRight", "+KeyK"], "Win+K（松开确认）", ["-KeyK", "-OSRight"], "Win+K", "Win+K"],
      [["+AltLeft", "+Space"], "Alt+Space（松开确认）", ["-Space", "-AltLeft"], "Alt+Space", "Alt+Space"],
    ];
    const p = await signedIn();
    for (const [down, held, up, trigger, shown] of cases) {
      await start(p);
      let c = await capture(p);
      assert.deepEqual([c.display, c.button, c.running, c.orange], [ASK, "取消", true, true]);
      await keys(p, down);
      assert.equal((await capture(p)).display, held, trigger);
      await keys(p, up);
      c = await capture(p);
      assert.deepEqual([c.display, c.button, c.running, c.orange], [shown, "修改", false, false], trigger);
      assert.equal((await stored(p)).at(-1), trigger);
    }
    assert.equal(await count(p, "set_ptt_key"), cases.length);
    assert.equal(await count(p, "pause_ptt_hook"), cases.length);
    assert.equal(await count(p, "resume_ptt_hook"), 0, "a stored trigger is in force without a resume");
  });

  test("unusable keys: asked again, the capture goes on", async () => {
    const p = await signedIn();
    await start(p);
    await keys(p, ["+KeyA", "+BracketLeft"]);
    assert.equal((await capture(p)).display, ASK, "the last key decides and it is unusable");
    await keys(p, ["-BracketLeft", "-KeyA"]);
    assert.deepEqual([(await capture(p)).display, (await capture(p)).running], ["未识别，请重试", true]);
    await keys(p, ["+Quote", "-Quote"]);
    assert.equal((await capture(p)).display, "未识别，请重试");
    await keys(p, ["+KeyQ", "-KeyQ"]);
    assert.deepEqual(await stored(p), ["Q"]);
    assert.equal((await capture(p)).running, false);
  });

  test("a key held before the capture and released in it changes nothing", async () => {
    const p = await signedIn();
    await p.page.keyboard.down("ShiftLeft");
    await start(p);
    await keys(p, ["-ShiftLeft"]);
    assert.deepEqual([(await capture(p)).display, (await capture(p)).running], [ASK, true]);
    assert.deepEqual(await stored(p), []);
  });

  test("mouse buttons: supported ones stored at the press with the modifiers held", async () => {
    const cases = [
      [{ button: 3, altKey: true }, "Alt+MouseX1", "Alt+MouseX1"],
      [{ button: 4, ctrlKey: true, shiftKey: true, metaKey: true }, "Ctrl+Shift+Win+MouseX2", "Ctrl+Shift+Win+MouseX2"],
      [{ button: 3 }, "MouseX1", "鼠标后退键 (X1)"],
      [{ button: 4 }, "MouseX2", "鼠标前进键 (X2)"],
    ];
    const p = await signedIn();
    for (const [init, trigger, shown] of cases) {
      await start(p);
      assert.equal(await mouseDown(p, init), true);
      assert.deepEqual([(await stored(p)).at(-1), (await capture(p)).display, (await capture(p)).running],
        [trigger, shown, false]);
    }
    // The middle button through the real input path.
    await start(p);
    const box = await p.page.locator("#total-chars").boundingBox();
    await p.page.mouse.move(box.x + 2, box.y + 2);
    await p.page.mouse.down({ button: "middle" });
    await p.page.mouse.up({ button: "middle" });
    await p.settle();
    assert.deepEqual([(await stored(p)).at(-1), (await capture(p)).display], ["MouseMiddle", "鼠标中键"]);
  });

  test("left, right and unknown mouse buttons are refused; the context menu is suppressed meanwhile", async () => {
    const p = await signedIn();
    assert.equal(await contextMenuPrevented(p), false);
    await start(p);
    await p.page.click("#today-chars");
    await p.settle();
    assert.deepEqual([(await capture(p)).display, (await capture(p)).running], ["不支持鼠标左键", true]);
    await p.page.click("#today-chars", { button: "right" });
    await p.settle();
    assert.equal((await capture(p)).display, "不支持鼠标右键");
    assert.equal(await contextMenuPrevented(p), true);
    assert.equal(await mouseDown(p, { button: 5 }), true);
    assert.deepEqual([(await capture(p)).display, (await capture(p)).running], ["不支持: button=5", true]);
    assert.deepEqual(await stored(p), []);
    await keys(p, ["+Escape"]);
    assert.equal(await contextMenuPrevented(p), false, "after the capture the page is left alone");
    await keys(p, ["-Escape"]);
  });

  test("Escape and a second click end the capture unapplied and put the trigger back", async () => {
    const p = await signedIn({ get_ptt_key: { value: "F9" }, resume_ptt_hook: { reject: "hook gone" } });
    for (const cancel of [() => keys(p, ["+Escape", "-Escape"]), () => click(p, "#btn-rebind-ptt")]) {
      await start(p);
      await keys(p, ["+ControlLeft"]);
      assert.equal((await capture(p)).display, "左 Ctrl（松开确认）");
      await cancel();
      const c = await capture(p);
      assert.deepEqual([c.display, c.button, c.running, c.orange], ["F9", "修改", false, false]);
      await keys(p, ["-ControlLeft"]);
      assert.equal((await capture(p)).display, "F9", "keys after the end are not captured");
    }
    assert.deepEqual(await stored(p), []);
    assert.equal(await count(p, "pause_ptt_hook"), 2);
    assert.equal(await count(p, "resume_ptt_hook"), 2);
    const kept = await p.page.evaluate(() => document.body.dispatchEvent(
      new KeyboardEvent("keydown", { code: "KeyA", bubbles: true, cancelable: true })));
    assert.equal(kept, true, "keys reach the page again");
  });

  test("eight seconds after the start the capture ends unapplied, also with keys held", async () => {
    const p = await signedIn();
    await start(p);
    await keys(p, ["+ShiftLeft"]);
    await p.advance(7999);
    assert.equal((await capture(p)).running, true);
    await keys(p, ["+KeyZ"]); // key activity does not extend it
    await p.advance(1);
    const c = await capture(p);
    assert.deepEqual([c.display, c.running], ["右 Alt", false]);
    assert.equal(await count(p, "resume_ptt_hook"), 1);
    await keys(p, ["-KeyZ", "-ShiftLeft"]);
    assert.deepEqual(await stored(p), []);
    // A new capture gets its own full eight seconds.
    await start(p);
    await p.advance(7000);
    assert.equal((await capture(p)).running, true);
    await p.advance(1000);
    assert.equal((await capture(p)).running, false);
    assert.equal(await count(p, "resume_ptt_hook"), 2);
  });

  test("a failed set_ptt_key shows the failure and the capture goes on", async () => {
    const p = await signedIn({ set_ptt_key: { reject: "write config.toml" } });
    await start(p);
    await keys(p, ["+F9", "-F9"]);
    let c = await capture(p);
    assert.deepEqual([c.display, c.button, c.running], ["设置失败", "取消", true]);
    await p.setReply("set_ptt_key", { value: null });
    await keys(p, ["+F10", "-F10"]);
    c = await capture(p);
    assert.deepEqual([c.display, c.running], ["F10", false]);
    assert.deepEqual(await stored(p), ["F9", "F10"]);
    assert.equal(await count(p, "resume_ptt_hook"), 0);
    // The countdown of the finished capture does not fire later.
    await p.advance(10000);
    assert.equal(await count(p, "resume_ptt_hook"), 0);
  });

  test("a commit still under way when the countdown ends: resumed, then the stored trigger shown", async () => {
    const p = await signedIn({ set_ptt_key: { hold: true } });
    await start(p);
    await keys(p, ["+F8", "-F8"]);
    await p.advance(8000);
    assert.deepEqual([(await capture(p)).display, (await capture(p)).running], ["右 Alt", false]);
    assert.equal(await count(p, "resume_ptt_hook"), 1);
    await p.release("set_ptt_key", { value: null });
    assert.equal((await capture(p)).display, "F8");
    assert.equal(await count(p, "resume_ptt_hook"), 1);
  });

  test("the button starts one capture however often the signed-in view was shown", async () => {
    const p = await signedIn();
    await p.emit("auth:logged_in", { nickname: "a" });
    await p.emit("auth:logged_in", { nickname: "b" });
    await start(p);
    assert.equal((await capture(p)).running, true);
    assert.equal(await count(p, "pause_ptt_hook"), 1);
  });

  test("display names of stored triggers", async () => {
    const cases = [
      ["RAlt", "右 Alt"], ["LAlt", "左 Alt"], ["RCtrl", "右 Ctrl"], ["LCtrl", "左 Ctrl"],
      ["RShift", "右 Shift"], ["LShift", "左 Shift"], ["RWin", "右 Win"], ["LWin", "左 Win"],
      ["MouseX1", "鼠标后退键 (X1)"], ["MouseX2", "鼠标前进键 (X2)"], ["MouseMiddle", "鼠标中键"],
      ["F8", "F8"], ["Ctrl+Shift+F8", "Ctrl+Shift+F8"], ["Alt+MouseX1", "Alt+MouseX1"], ["toString", "toString"],
      ["<b>x</b>", "<b>x</b>"],
    ];
    const p = await signedIn();
    for (const [trigger, shown] of cases) {
      await p.setReply("get_ptt_key", { value: trigger });
      await p.page.evaluate(() => window.__fakeQuill.focus(true));
      await p.settle();
      assert.equal((await view(p)).ptt, shown, trigger);
    }
    assert.equal(await p.page.evaluate(() => document.getElementById("ptt-key-display").children.length), 0);
  });
});
