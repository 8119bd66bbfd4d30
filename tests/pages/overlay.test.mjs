// Browser tests of the dictation overlay (dist/index.html).
import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openPage } from "./harness.mjs";

const SET_SIZE = "plugin:window|set_size";
const LISTEN = "plugin:event|listen";
const RED = "rgb(255, 59, 48)";
const GREEN = "rgb(52, 199, 89)";
const ORANGE = "rgb(255, 149, 0)";
const GREY = "rgb(192, 192, 200)";
const DARK = "rgb(26, 26, 26)";
const MUTED = "rgb(74, 74, 82)";
const WARN_TEXT = "rgb(178, 94, 0)";

const env = useBrowser();
let ov; // the page under test

async function openOverlay(opts) {
  return openPage(env.browser, env.server.url, "/index.html", opts);
}

// What the user sees: phase, line of text, fade, dot and text styles.
async function view(p = ov) {
  return p.page.evaluate(() => {
    // Colour transitions run on the real clock: jump to their end.
    for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
    const dot = getComputedStyle(document.querySelector(".dot"));
    const text = document.querySelector(".text");
    return {
      phase: document.body.getAttribute("data-phase"),
      text: text.textContent,
      textChildren: text.children.length,
      fading: document.body.classList.contains("fading"),
      dot: dot.backgroundColor,
      pulse: dot.animationName,
      color: getComputedStyle(text).color,
    };
  });
}

// Width of a text as the page measures it (its own hidden measuring span).
async function widthOf(s) {
  return ov.page.evaluate((t) => {
    const m = document.querySelector(".measure");
    m.textContent = t;
    return m.offsetWidth;
  }, s);
}

// A text whose measured width is exactly `w` pixels, built from the fonts at
// hand: wide letters up to near the width, then up to three narrow ones.
async function textOfWidth(w) {
  const found = await ov.page.evaluate((target) => {
    const m = document.querySelector(".measure");
    const width = (t) => { m.textContent = t; return m.offsetWidth; };
    const fill = "测试中文字符";
    const narrow = ["", ".", "i", "l", "1", "j", ",", "a", "m", "W", "r", "t"];
    let base = "";
    for (let i = 0; width(base + fill[i % fill.length]) <= target - 24; i++) base += fill[i % fill.length];
    for (let n = 0; n < 12; n++) {
      const b = base + "x".repeat(n);
      for (const a of narrow) for (const c of narrow) for (const d of narrow) {
        if (width(b + a + c + d) === target) return b + a + c + d;
      }
    }
    return null;
  }, w);
  assert.ok(found, `no text of width ${w} could be built from the installed fonts`);
  return found;
}

async function sizes(p = ov) {
  return (await p.calls(SET_SIZE)).map((c) => [c.args.width, c.args.height]);
}

const status = (phase, message) => ov.emit("voice:status", message === undefined ? { phase } : { phase, message });
const partial = (t) => ov.emit("voice:partial", t);
const polished = (t) => ov.emit("voice:polished", t);

describe("overlay", () => {
  beforeEach(async () => {
    ov = await openOverlay();
  });
  afterEach(async () => {
    assert.deepEqual(ov.pageErrors, []);
    await ov.close();
  });

  test("at load: idle, blank line, listening to the three pipeline events", async () => {
    const v = await view();
    assert.equal(v.phase, "idle");
    assert.equal(v.text, "\u00a0");
    assert.equal(v.dot, GREY);
    const listens = (await ov.calls(LISTEN)).map((c) => c.args.event).sort();
    assert.deepEqual(listens, ["voice:partial", "voice:polished", "voice:status"]);
    assert.equal(await ov.page.evaluate(() => document.querySelectorAll("span.measure").length), 1);
    assert.equal(await ov.page.title(), "quill-talk overlay");
    assert.equal(await ov.page.evaluate(() => document.documentElement.lang), "zh-CN");
  });

  test("one whole dictation", async () => {
    // Press: an empty partial, then "recording".
    await partial("");
    assert.equal((await view()).text, "\u00a0");
    await status("recording");
    let v = await view();
    assert.deepEqual([v.phase, v.text, v.dot, v.pulse, v.color], ["recording", "聆听中…", RED, "pulse", MUTED]);
    assert.deepEqual(await sizes(), [[200, 64]], "the width is reset at the start");

    // Partials widen the window with the text.
    await partial("今天");
    assert.equal((await view()).text, "今天");
    const long = "今天天气很好 let's go outside 一起去公园";
    await partial(long);
    const w = await widthOf(long);
    assert.ok(w + 68 > 212 && w + 68 <= 360, `test text should widen the window (width ${w})`);
    assert.equal((await view()).text, long);
    assert.deepEqual((await sizes()).at(-1), [w + 68, 64]);
    assert.equal(await ov.page.evaluate(() => window.innerWidth), w + 68, "the window follows");

    // Release: polishing, then the raw transcript (unchanged, so ignored).
    await status("polishing");
    v = await view();
    assert.deepEqual([v.phase, v.text, v.dot, v.pulse], ["polishing", "润色中…", RED, "pulse"]);
    assert.deepEqual((await sizes()).at(-1), [200, 64], "narrow text narrows the window again");
    await partial(long);
    assert.equal((await view()).text, "润色中…", "an unchanged raw transcript leaves the line alone");

    // The final text, then "polished".
    const final = "今天天气很好，出去走走。";
    await polished(final);
    assert.equal((await view()).text, final);
    await status("polished");
    v = await view();
    assert.deepEqual([v.phase, v.text, v.dot, v.pulse, v.color], ["polished", final, GREEN, "none", DARK]);

    // "hide": fade out over 320 ms, then idle with a blank line; width kept.
    const before = (await sizes()).length;
    await status("hide");
    v = await view();
    assert.deepEqual([v.phase, v.fading, v.text], ["hide", true, final]);
    await ov.advance(319);
    assert.equal((await view()).fading, true);
    await ov.advance(1);
    v = await view();
    assert.deepEqual([v.phase, v.fading, v.text, v.dot], ["idle", false, " ", GREY]);
    assert.equal((await sizes()).length, before, "hide does not resize");
    assert.equal(
      await ov.page.evaluate(() => getComputedStyle(document.body).transitionDuration), "0.32s");

    // The page calls no command: only listening and its own size.
    const keys = new Set((await ov.calls()).map((c) => c.cmd));
    assert.deepEqual([...keys].sort(), [LISTEN, SET_SIZE]);
  });

  test("width fitting at its boundaries", async () => {
    const cases = [
      // [text width, window width, shown whole]
      [132, 200, true], // 132 + 68 = 200: the narrowest window
      [292, 360, true], // widest text shown whole
      [293, 360, false], // one pixel more: cut at the front
    ];
    for (const [tw, ww, whole] of cases) {
      const t = await textOfWidth(tw);
      await status("recording"); // width back to 200
      await ov.clearCalls();
      await partial(t);
      const v = await view();
      if (whole) {
        assert.equal(v.text, t, `width ${tw} is shown whole`);
      } else {
        assert.ok(v.text.startsWith("…"), `width ${tw} is cut: ${v.text}`);
        const tail = v.text.slice(1);
        assert.ok(t.endsWith(tail));
        assert.ok((await widthOf(v.text)) <= 292);
        const oneMore = "…" + t.slice(t.length - tail.length - 1);
        assert.ok((await widthOf(oneMore)) > 292, "the longest tail that fits is kept");
      }
      assert.deepEqual(await sizes(), ww === 200 ? [] : [[ww, 64]], `window for width ${tw}`);
    }
  });

  test("a very long text keeps its newest words behind an ellipsis", async () => {
    await status("recording");
    const t = "第一句话很长很长。".repeat(40) + "the newest words";
    await partial(t);
    const v = await view();
    assert.ok(v.text.startsWith("…") && v.text.endsWith("the newest words"), v.text);
    assert.ok((await widthOf(v.text)) <= 292);
    assert.ok((await widthOf("…" + t.slice(t.length - v.text.length))) > 292);
    assert.deepEqual((await sizes()).at(-1), [360, 64]);
    const shownW = await ov.page.evaluate(() => document.querySelector(".text").scrollWidth);
    const boxW = await ov.page.evaluate(() => document.querySelector(".text").clientWidth);
    assert.ok(shownW <= boxW + 1, `cut text fits its box (${shownW} > ${boxW})`);
  });

  test("an ellipsis alone when not even one code unit fits behind it", async () => {
    // Giant measuring glyphs stand in for a character wider than the line.
    await ov.page.addStyleTag({ content: ".measure { font-size: 250px; }" });
    const e = await widthOf("…");
    const eW = await widthOf("…W");
    assert.ok(e <= 292 && eW > 292, `ellipsis ${e}, with one letter ${eW}`);
    await status("recording");
    await partial("WWW");
    assert.equal((await view()).text, "…");
    assert.deepEqual((await sizes()).at(-1), [360, 64]);
  });

  test("width changes under 12 pixels leave the window alone", async () => {
    await status("recording");
    const base = await textOfWidth(150); // window 218
    await partial(base);
    assert.deepEqual(await sizes(), [[200, 64], [218, 64]]);
    const nearly = await textOfWidth(161); // 229: 11 away from 218
    await partial(nearly);
    assert.equal((await view()).text, nearly, "the text is still rewritten");
    assert.deepEqual(await sizes(), [[200, 64], [218, 64]]);
    const far = await textOfWidth(162); // 230: 12 away
    await partial(far);
    assert.deepEqual((await sizes()).at(-1), [230, 64]);
  });

  test("warning phases with and without a message", async () => {
    const cases = [
      ["no-signal", "未检测到声音 — 检查麦克风/权限", "未检测到声音 — 检查麦克风/权限"],
      ["no-signal", undefined, "⚠ 未检测到声音"],
      ["device-lost", "录音设备失效 — 松开 PTT 后重试", "录音设备失效 — 松开 PTT 后重试"],
      ["device-lost", "", "⚠ 未检测到声音"],
      ["device-error", "无法打开麦克风 — 检查设备/权限", "无法打开麦克风 — 检查设备/权限"],
      ["device-error", undefined, "⚠ 未检测到声音"],
    ];
    for (const [phase, message, shown] of cases) {
      await status("recording");
      await status(phase, message);
      const v = await view();
      assert.deepEqual([v.phase, v.text, v.dot, v.pulse, v.color], [phase, shown, ORANGE, "pulse-warn", WARN_TEXT],
        `${phase} with ${JSON.stringify(message)}`);
    }
    // Back to recording once a signal is heard; a message with it is not shown.
    await status("recording", "已切换到新麦克风");
    const v = await view();
    assert.deepEqual([v.phase, v.text, v.dot, v.color], ["recording", "聆听中…", RED, MUTED]);
  });

  test("other phases and missing payloads", async () => {
    const cases = [
      [{ phase: "idle" }, "idle"],
      [{ phase: "something-new" }, "something-new"],
      [{ phase: "" }, "idle"],
      [{}, "idle"],
      [null, "idle"],
    ];
    await status("recording");
    for (const [payload, phase] of cases) {
      await ov.emit("voice:status", payload);
      const v = await view();
      assert.deepEqual([v.phase, v.text, v.dot, v.pulse, v.color], [phase, "聆听中…", GREY, "none", DARK],
        JSON.stringify(payload));
    }
  });

  test("a status during the fade cancels it", async () => {
    await status("recording");
    await polished("好的");
    await status("polished");
    await status("hide");
    await ov.advance(100);
    await status("recording");
    let v = await view();
    assert.deepEqual([v.phase, v.fading, v.text], ["recording", false, "聆听中…"]);
    await ov.advance(1000);
    v = await view();
    assert.deepEqual([v.phase, v.fading, v.text], ["recording", false, "聆听中…"], "the old timer is gone");

    // A partial alone does not cancel it.
    await status("hide");
    await partial("还在说");
    await ov.advance(320);
    v = await view();
    assert.deepEqual([v.phase, v.fading, v.text], ["idle", false, " "]);

    // A second "hide" restarts the fade.
    await status("recording");
    await status("hide");
    await ov.advance(200);
    await status("hide");
    await ov.advance(200);
    assert.equal((await view()).fading, true);
    await ov.advance(120);
    assert.deepEqual([(await view()).phase, (await view()).fading], ["idle", false]);
  });

  test("outside text is shown as text, never as markup", async () => {
    const evil = "<img src=x onerror=__pwned=1>";
    assert.ok((await widthOf(evil)) <= 292, "test text should not be cut");
    await status("recording");
    await partial(evil);
    let v = await view();
    assert.equal(v.text, evil);
    assert.equal(v.textChildren, 0);
    await polished("<i>final</i>&amp;");
    await status("no-signal", "<script>__pwned=2</script>");
    v = await view();
    assert.equal(v.text, "<script>__pwned=2</script>");
    assert.equal(v.textChildren, 0);
    await ov.advance(1000);
    assert.equal(await ov.page.evaluate(() => window.__pwned), undefined);
  });

  test("partials: repeats ignored, an empty one only forgets the last", async () => {
    await status("recording");
    await partial("你好");
    await status("polishing");
    await partial("你好");
    assert.equal((await view()).text, "润色中…");
    await partial("");
    assert.equal((await view()).text, "润色中…", "an empty partial changes nothing on the line");
    await partial("你好");
    assert.equal((await view()).text, "你好", "after an empty one the same text shows again");
    // A new recording forgets the last partial even without the empty one.
    await status("recording");
    await partial("你好");
    assert.equal((await view()).text, "你好");
    await ov.emit("voice:partial", null);
    assert.equal((await view()).text, "你好");
  });

  test("an empty final text blanks the line", async () => {
    await status("recording");
    await partial("a".repeat(60));
    await polished("");
    assert.equal((await view()).text, " ");
    assert.deepEqual((await sizes()).at(-1), [200, 64]);
  });

  test("a rejected resize is logged and not retried", async () => {
    await ov.setReply(SET_SIZE, { reject: "window is gone" });
    await status("recording"); // its reset fails silently
    await ov.advance(10);
    assert.deepEqual(await sizes(), [[200, 64]]);
    assert.deepEqual([ov.consoleMessages, ov.pageErrors], [[], []]);
    const t = await textOfWidth(200); // window 268
    await partial(t);
    assert.equal((await view()).text, t, "the text is shown anyway");
    const logged = ov.consoleMessages.filter((m) => m.text.startsWith("setSize failed"));
    assert.equal(logged.length, 1);
    assert.equal(logged[0].text, "setSize failed window is gone");
    assert.equal(logged[0].type, "error");
    // The failed width counts as set: a target within 12 px makes no new attempt.
    await partial(await textOfWidth(205));
    assert.deepEqual((await sizes()).slice(1), [[268, 64]]);
    await ov.setReply(SET_SIZE, { value: null });
    await partial(await textOfWidth(220));
    assert.deepEqual((await sizes()).at(-1), [288, 64]);
    assert.equal(ov.consoleMessages.filter((m) => m.text.startsWith("setSize failed")).length, 1);
  });
});

describe("overlay without the page API", () => {
  const cases = [
    [{ noApi: true }, "window.__QUILL__"],
    [{ withoutParts: ["event"] }, "window.__QUILL__.event"],
    [{ withoutParts: ["window"] }, "window.__QUILL__.window"],
  ];
  for (const [opts, named] of cases) {
    test(`missing ${named}: console error, static page`, async () => {
      const p = await openOverlay(opts);
      try {
        const errors = p.consoleMessages.filter((m) => m.type === "error");
        assert.equal(errors.length, 1);
        assert.ok(errors[0].text.startsWith(named + " is missing"), errors[0].text);
        assert.match(errors[0].text, /global page API setting/);
        assert.equal(await p.page.evaluate(() => document.querySelectorAll(".measure").length), 0);
        if (!opts.noApi) {
          assert.deepEqual(await p.calls(), []);
          await p.page.evaluate(() => window.__fakeQuill.emit("voice:status", { phase: "recording" }));
        }
        const v = await view(p);
        assert.deepEqual([v.phase, v.text, v.dot], ["idle", "\u00a0", GREY]);
      } finally {
        await p.close();
      }
    });
  }
});
