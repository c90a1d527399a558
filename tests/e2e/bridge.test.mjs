// The bridge in the real window: nothing the page sends leaves it waiting, one failing
// host message does not swallow the others, and the window facilities answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Session } from "./webdriver.mjs";

// Nothing listens on the discard port, so detection fails fast and the same way every run.
const unreachable = { VELMAR_MANIFEST_URL_OVERRIDE: "http://127.0.0.1:9/studio/manifest.json" };

async function withSession(env, body) {
  const s = await Session.start({ env: { ...unreachable, ...env } });
  try {
    await s.find('[data-testid="detect-error"]');
    await body(s);
  } finally {
    await s.close();
  }
}

test("a call the host cannot read is answered, and the page refuses ill-formed text itself", async () => {
  await withSession({}, async (s) => {
    // What JSON.stringify makes of a pasted key with a stray surrogate: an invalid escape.
    await s.hostPost('{"id":41,"cmd":"write_env_file","args":{"anthropicKey":"sk-ant-\\ud800"}}');
    const reply = await s.hostMessage((m) => m.reply === 41);
    assert.match(reply.err, /^malformed call: /);
    assert.doesNotMatch(reply.err, /sk-ant/);

    // A lone surrogate handed over as it is, and a message cut short.
    await s.script(`window.webkit.messageHandlers.velmar.postMessage(
      '{"id":42,"cmd":"install_dir","args":{"x":"' + String.fromCharCode(0xd800) + '"}}')`);
    await s.hostPost('{"id":43,"cmd":"install_dir","args":{');
    assert.ok(await s.hostMessage((m) => m.reply === 42));
    assert.match((await s.hostMessage((m) => m.reply === 43)).err, /^malformed call: /);

    // The page's own bridge refuses such text before sending, at once.
    const refused = await s.cmd("POST", "/execute/async", {
      script: `const done = arguments[0];
        import("/opener.js")
          .then(({ openUrl }) => openUrl("https://console.example/keys/" + String.fromCharCode(0xdc00)))
          .then(() => done("opened"), (e) => done(String(e)));`,
      args: [],
    });
    assert.equal(
      refused,
      "Cannot call opener.open_url: argument url is not valid text (it holds a lone surrogate character)",
    );
  });
});

test("a host message that fails in the page does not swallow the ones delivered with it", async () => {
  await withSession({}, async (s) => {
    assert.ok((await s.hostCall("event.listen", { event: "e2e:boom" })).ok === null);
    // The event and the reply leave the host together; receiving the event throws.
    await s.hostPost({ id: 51, cmd: "event.emit", args: { event: "e2e:boom", payload: 1 } }, {
      throwWhen: 'm.event === "e2e:boom"',
    });
    const reply = await s.hostMessage((m) => m.reply === 51);
    assert.deepEqual(reply, { reply: 51, ok: null });
    const seen = await s.hostMessages();
    assert.ok(seen.findIndex((m) => m.event === "e2e:boom") < seen.findIndex((m) => m.reply === 51));

    // Emitting to another target reaches nobody; the page still gets its reply.
    const other = await s.hostCall("event.emit_to", { target: "other", event: "e2e:boom" });
    assert.equal(other.ok, null);
    assert.equal((await s.hostMessages()).filter((m) => m.event === "e2e:boom").length, 1);
  });
});

for (const theme of ["light", "dark"]) {
  test(`the window answers its read-only queries (${theme})`, async () => {
    const env = theme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {};
    await withSession(env, async (s) => {
      const ask = async (cmd) => {
        const r = await s.hostCall(cmd);
        assert.ok("ok" in r, `${cmd}: ${JSON.stringify(r)}`);
        return r.ok;
      };
      assert.equal(await ask("window.title"), "Velmar Studio Installer");
      // The same rule the page's colour scheme follows.
      const pageDark = await s.script("return matchMedia('(prefers-color-scheme: dark)').matches");
      assert.equal(await ask("window.theme"), theme);
      assert.equal(pageDark, theme === "dark");

      const scale = await ask("window.scale_factor");
      assert.equal(scale, await s.script("return window.devicePixelRatio"));
      assert.deepEqual(await ask("window.inner_size"), { width: 640 * scale, height: 520 * scale });
      const outer = await ask("window.outer_size");
      assert.ok(outer.width >= 640 * scale && outer.height >= 520 * scale, JSON.stringify(outer));
      const inner = await ask("window.inner_position");
      const outerPos = await ask("window.outer_position");
      assert.ok(inner.x >= outerPos.x && inner.y >= outerPos.y, JSON.stringify({ inner, outerPos }));

      const monitors = await ask("window.monitors");
      assert.equal(monitors.length, 1);
      assert.deepEqual(monitors[0].size, { width: 1280, height: 800 }); // the Xvfb screen
      assert.equal(monitors[0].scale_factor, scale);
      const cursor = await ask("window.cursor_position");
      assert.ok(Number.isInteger(cursor.x) && Number.isInteger(cursor.y), JSON.stringify(cursor));

      const flags = {
        is_always_on_top: false,
        is_closable: true,
        is_decorated: true,
        is_enabled: true,
        is_fullscreen: false,
        is_maximizable: false, // a window of fixed size
        is_maximized: false,
        is_minimizable: true,
        is_minimized: false,
        is_resizable: false,
        is_visible: true,
      };
      for (const [flag, expected] of Object.entries(flags)) assert.equal(await ask(`window.${flag}`), expected, flag);
      assert.equal(typeof (await ask("window.is_focused")), "boolean");

      // The title-bar toggle leaves a fixed-size window as it is.
      assert.equal(await ask("window.toggle_maximize"), null);
      assert.equal(await ask("window.is_maximized"), false);
      assert.deepEqual(await ask("window.inner_size"), { width: 640 * scale, height: 520 * scale });

      // Anything that would change the window is not there.
      assert.match((await s.hostCall("window.set_title", { title: "x" })).err, /not found/);
    });
  });
}
