// Starts headless chromium for the browser tests with a fresh profile that
// trusts one certificate: the one whose public key hashes to SPKI; and runs
// one script's work in it.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

// launch(spki, stepMs) -> { context, close() }; close() also removes the profile.
async function launch(spki, stepMs) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'at-chromium-'));
  let context = null;
  const close = async () => {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  try {
    // A persistent context takes the profile folder as --user-data-dir, which
    // --ignore-certificate-errors-spki-list needs.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.AT_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      timeout: stepMs,
      args: [
        '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--ignore-certificate-errors-spki-list=${spki}`,
      ],
    });
  } catch (e) {
    await close();
    throw e;
  }
  return { context, close };
}

// run(name, spki, stepMs, body): launches chromium, lets body(context, out)
// fill the object `out`, then prints `out` as one line of JSON. A failure is
// data: the first line of its message goes into out.error. The whole run is
// stopped after 60 s.
async function run(name, spki, stepMs, body) {
  const out = {};
  const killer = setTimeout(() => {
    process.stderr.write(`${name}: gave up after 60 s\n`);
    process.exit(3);
  }, 60000);
  let browser = null;
  try {
    browser = await launch(spki, stepMs);
    await body(browser.context, out);
  } catch (e) {
    out.error = String(e && e.message ? e.message : e).split('\n')[0];
  } finally {
    if (browser) await browser.close();
    clearTimeout(killer);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

module.exports = { launch, run };
