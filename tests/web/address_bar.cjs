// Opens the panel's start page in headless Chromium once per query given on the command
// line and prints, per query, one line: the query, the address bar afterwards, and the
// query that the page's own first script saw, separated by tabs.
//
//   node address_bar.cjs http://127.0.0.1:PORT '?a=1&amp;b=2' ...
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

async function main() {
    const [base, ...queries] = process.argv.slice(2);
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zolt-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: process.env.ZOLT_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: [
            '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--no-proxy-server',
        ],
    });
    try {
        const page = context.pages()[0] || (await context.newPage());
        for (const q of queries) {
            await page.goto(base + '/' + q, { waitUntil: 'load', timeout: 20000 });
            const seen = await page.evaluate(() => window.seenSearch);
            process.stdout.write([q, page.url(), seen].join('\t') + '\n');
        }
    } finally {
        await context.close();
        fs.rmSync(profile, { recursive: true, force: true });
    }
}

main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
});
