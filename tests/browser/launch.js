// Starts headless chromium for the browser tests with a fresh profile that
// trusts one certificate: the one whose public key hashes to SPKI.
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

module.exports = { launch };
