// Loads a page of tests/apps/browser_app.py in headless chromium, submits its
// form, and prints what the browser saw as one JSON object on standard output.
// The test (tests/e2e/test_browser.py) judges it.
//
// usage: node page_load.js URL SPKI < FIELDS_JSON
//   URL          the page, https://127.0.0.1:PORT/
//   SPKI         base64 SHA-256 of the server certificate's public key: chromium
//                trusts that certificate and no other
//   FIELDS_JSON  on standard input (it may outgrow an argument):
//                {"name": ..., "note": ..., "choice": ..., "agree": true}
//
// Exits 0 with the JSON whenever the browser ran (a failed load is data, with
// "error" set); 2 on bad usage. Every wait is bounded; the whole run is
// stopped after 60 s.
'use strict';
const fs = require('fs');
const { run } = require('./launch');

const STEP_MS = 20000;

function resourceEntries() {
  // performance entries of the current document: its navigation and sub-resources
  const pick = (e) => ({
    name: e.name,
    protocol: e.nextHopProtocol,
    status: e.responseStatus,
    bodySize: e.decodedBodySize,
    initiator: e.initiatorType,
  });
  return {
    navigation: performance.getEntriesByType('navigation').map(pick),
    resources: performance.getEntriesByType('resource').map(pick),
  };
}

async function main() {
  const [url, spki] = process.argv.slice(2);
  let fields = null;
  try {
    fields = JSON.parse(fs.readFileSync(0, 'utf8'));
  } catch (e) {
    fields = null;
  }
  if (!url || !spki || !fields) {
    process.stderr.write('usage: node page_load.js URL SPKI < FIELDS_JSON\n');
    process.exit(2);
  }
  await run('page_load.js', spki, STEP_MS, async (context, out) => {
    Object.assign(out, { requests: [], failed: [], console: [] });
    out.browserVersion = context.browser() ? context.browser().version() : null;
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    page.on('console', (m) => out.console.push(`${m.type()}: ${m.text()}`));
    page.on('requestfailed', (r) => out.failed.push({ url: r.url(), error: r.failure() && r.failure().errorText }));
    page.on('response', async (r) => {
      const entry = { url: r.url(), method: r.request().method(), status: r.status() };
      out.requests.push(entry);
      try {
        const tls = await r.securityDetails();
        entry.tls = tls ? tls.protocol : null;
      } catch (e) {
        entry.tls = null;
      }
    });

    const first = await page.goto(url, { waitUntil: 'load' });
    out.pageStatus = first ? first.status() : null;
    out.page = await page.evaluate(resourceEntries);
    out.page.styledColor = await page.evaluate(() => getComputedStyle(document.getElementById('styled')).color);
    out.page.scriptRan = await page.evaluate(() => window.appScriptRan === true);
    out.page.image = await page.evaluate(() => {
      const img = document.getElementById('pixel');
      return { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight };
    });

    // Typing a long value through fill() takes chromium too long on a busy
    // machine: those are set directly (the submission is the browser's still).
    for (const [selector, value] of [['input[name=name]', fields.name], ['textarea[name=note]', fields.note]]) {
      if (value.length < 2000) await page.fill(selector, value);
      else await page.$eval(selector, (el, v) => { el.value = v; }, value);
    }
    await page.selectOption('select[name=choice]', fields.choice);
    if (fields.agree) await page.check('input[name=agree]');
    const [answer] = await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.click('#send'),
    ]);
    out.answerStatus = answer ? answer.status() : null;
    out.answer = await page.evaluate(resourceEntries);
    out.answer.url = page.url();
    out.answer.scheme = await page.textContent('#scheme');
    out.answer.protocol = await page.textContent('#protocol');
    out.answer.fields = await page.$$eval('#fields li', (items) => items.map((li) => ({
      name: li.dataset.name,
      size: Number(li.dataset.size),
      sha256: li.dataset.sha256,
      text: li.textContent,
    })));
  });
}

main();
