// Serves the built page from ui/dist on 127.0.0.1 (port 0) and drives Debian's Chromium
// through playwright-core, with the stand-in shell of mock-shell.js in every page.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const distDir = process.env.SORVI_UI_DIST ?? join(here, '..', '..', 'dist');
export const artifactsDir = process.env.SORVI_UI_ARTIFACTS ?? join(tmpdir(), 'sorvi-ui-artifacts');
const mockSource = readFileSync(join(here, 'mock-shell.js'), 'utf8');

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

function serve() {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/') path = '/index.html';
    const file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export async function startBrowser() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`no built page in ${distDir}`);
  mkdirSync(artifactsDir, { recursive: true });
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), 'sorvi-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SORVI_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // Starting Chromium on a busy machine can take longer than the 30 s default.
    timeout: 180000,
    viewport: { width: 1200, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Generous waits: other builds and tests share this machine.
  context.setDefaultTimeout(60000);
  const base = `http://127.0.0.1:${server.address().port}/`;
  return {
    context,
    // A fresh page with the stand-in shell; `setup(mock, arg)` runs in the page before the
    // page's own script, to change handlers or put commands on hold.
    async open(setup, arg) {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      page.errors = errors;
      await page.addInitScript({ content: mockSource });
      if (setup) {
        await page.addInitScript({
          content: `(${setup})(window.__sorviMock, ${JSON.stringify(arg ?? null)});`,
        });
      }
      await page.goto(base);
      return page;
    },
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

// Page-side helpers over the stand-in shell.
export const calls = (page, cmd) => page.evaluate((c) => window.__sorviMock.of(c), cmd);
export const waitCall = (page, cmd, count = 1) =>
  page.waitForFunction(([c, n]) => window.__sorviMock.of(c).length >= n, [cmd, count]);
export const waitOpen = (page, cmd, count = 1) =>
  page.waitForFunction(([c, n]) => window.__sorviMock.open(c).length >= n, [cmd, count]);
export const openCalls = (page, cmd) => page.evaluate((c) => window.__sorviMock.open(c), cmd);
export const settle = (page, id, value, failed = false) =>
  page.evaluate(
    ([i, v, f]) => (f ? window.__sorviMock.reject(i, v) : window.__sorviMock.resolve(i, v)),
    [id, value, failed],
  );
