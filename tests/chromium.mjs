// What every browser test and benchmark needs to drive Debian's chromium: the executable on
// PATH, playwright-core from tests/node_modules (scripts/install-deps runs `npm ci` in tests/;
// playwright-core never downloads a browser of its own), and the flags that keep a headless
// run off the network.

import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const testsDir = path.dirname(fileURLToPath(import.meta.url));

export const chromiumFlags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The first of `names` found on PATH, or null.
export function findProgram(names) {
  for (const name of names) {
    try {
      const found = execFileSync('sh', ['-c', 'command -v "$1"', 'sh', name]).toString().trim();
      if (found) return found;
    } catch {}
  }
  return null;
}

export function findChromium() {
  return findProgram(['chromium', 'chromium-browser']);
}

// playwright-core's chromium launcher, or null when tests/node_modules lacks it.
export async function loadPlaywrightChromium() {
  try {
    const resolved = createRequire(path.join(testsDir, 'package.json')).resolve('playwright-core');
    const mod = await import(pathToFileURL(resolved).href);
    return mod.chromium ?? mod.default?.chromium ?? null;
  } catch {
    return null;
  }
}

export const playwrightMissing = 'playwright-core is missing: run "npm ci" in tests/';
