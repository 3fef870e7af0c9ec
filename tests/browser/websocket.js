// Opens WebSockets from a page of tests/apps/ws_app.py in headless chromium
// and prints what the page saw as one JSON object on standard output; the
// test (tests/e2e/test_websocket_browser.py) judges it.
//
// usage: node websocket.js ORIGIN SPKI
//   ORIGIN  https://127.0.0.1:PORT: the page is ORIGIN/page.html, the
//           sockets go to wss://127.0.0.1:PORT
//   SPKI    base64 SHA-256 of the server certificate's public key
//
// In the page: a text and a binary echo on /echo with a close by the page,
// a subprotocol on /subprotocol, and a close by the server on /close with a
// code and a reason. Exits 0 with the JSON whenever the browser ran (a
// failure is data, with "error" set); 2 on bad usage. Every wait is bounded;
// the whole run is stopped after 60 s.
'use strict';
const { run } = require('./launch');

const STEP_MS = 20000;

// Runs in the page (playwright sends its source there). Each step resolves with what it saw, or "timeout".
async function sessions([wsOrigin, stepMs]) {
  const within = (promise) => Promise.race([
    promise, new Promise((resolve) => setTimeout(() => resolve('timeout'), stepMs))]);
  const events = (ws) => {
    const queue = [];
    let wake = null;
    const push = (kind) => (e) => {
      queue.push({ kind, e });
      if (wake) wake();
    };
    ws.onopen = push('open');
    ws.onmessage = push('message');
    ws.onclose = push('close');
    ws.onerror = push('error');
    return () => within(new Promise((resolve) => {
      const take = () => (queue.length ? resolve(queue.shift()) : (wake = take));
      take();
    }));
  };
  const closeInfo = (ev) => (ev === 'timeout' || ev.kind !== 'close' ? String(ev.kind || ev)
    : { code: ev.e.code, reason: ev.e.reason, wasClean: ev.e.wasClean });
  const out = {};

  const echo = new WebSocket(`${wsOrigin}/echo?tag=browser`);
  echo.binaryType = 'arraybuffer';
  let next = events(echo);
  out.echoOpen = (await next()).kind;
  echo.send('héllo ☕');
  const text = await next();
  out.text = text.kind === 'message' ? text.e.data : String(text.kind || text);
  echo.send(new Uint8Array([0, 1, 2, 127, 128, 255]));
  const bin = await next();
  out.binary = bin.kind === 'message' && bin.e.data instanceof ArrayBuffer ? Array.from(new Uint8Array(bin.e.data))
    : String(bin.kind || bin);
  echo.close(4000, 'page done');
  out.echoClose = closeInfo(await next());

  const sub = new WebSocket(`${wsOrigin}/subprotocol`, ['chat', 'other']);
  next = events(sub);
  out.subOpen = (await next()).kind;
  out.protocol = sub.protocol;
  sub.close();
  out.subClose = closeInfo(await next());

  const closing = new WebSocket(`${wsOrigin}/close?code=4001&reason=${encodeURIComponent('bye ☕')}`);
  next = events(closing);
  out.closingOpen = (await next()).kind;
  out.serverClose = closeInfo(await next());
  return out;
}

async function main() {
  const [origin, spki] = process.argv.slice(2);
  if (!origin || !spki) {
    process.stderr.write('usage: node websocket.js ORIGIN SPKI\n');
    process.exit(2);
  }
  await run('websocket.js', spki, STEP_MS, async (context, out) => {
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    await page.goto(`${origin}/page.html`, { waitUntil: 'load' });
    Object.assign(out, await page.evaluate(sessions, [origin.replace(/^https:/, 'wss:'), STEP_MS / 4]));
  });
}

main();
