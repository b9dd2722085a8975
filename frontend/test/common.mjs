// What the browser tests share: the harness backend (harness.cpp) and the
// headless chromium they drive.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const HARNESS = process.env.VANTREL_HARNESS;
const CHROMIUM = process.env.VANTREL_CHROMIUM || '/usr/bin/chromium';
// Generous: the backend may be a sanitizer build on a loaded machine.
export const WAIT = 90_000;

// Starts the harness (args: [] or ['--server']); resolves once it named its
// port (with base, its origin), application folder and model address.
export function startHarness(args = []) {
  assert.ok(HARNESS, 'VANTREL_HARNESS names the harness binary');
  const child = spawn(HARNESS, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err = (err + d).slice(-8000); });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('harness not ready: ' + err)), WAIT);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/harness-ready port=(\d+) app=(\S+) model=(\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]), base: `http://127.0.0.1:${m[1]}`, app: m[2], model: m[3] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`harness ended (${code}): ${err}`));
    });
  });
}

export async function stopHarness(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([ended, new Promise((r) => setTimeout(r, 20_000))]);
  if (child.exitCode === null) child.kill('SIGKILL');
}

// Holds the harness's next paced stream (the Markdown answer, the long
// turn) after each of the given pieces, counted from 1; go() lets it on
// from one stop. Resolves once the harness has set the stops.
export function hold(child, ...pieces) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.stdout.off('data', onData);
      reject(new Error('the harness did not set its stops'));
    }, WAIT);
    function onData(d) {
      out += d;
      if (!out.includes('harness-held\n')) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve();
    }
    child.stdout.on('data', onData);
    child.stdin.write(`hold ${pieces.join(' ')}\n`);
  });
}

export function go(child) {
  child.stdin.write('go\n');
}

// Every backend call the suite's pages made ("METHOD /path"), written to
// VANTREL_CALLS when the suite ends: the route-coverage test reads what all
// suites called. Addresses a test itself opened in a page are not the page's.
const calls = new Set();
if (process.env.VANTREL_CALLS) {
  process.on('exit', () => {
    fs.mkdirSync(path.dirname(process.env.VANTREL_CALLS), { recursive: true });
    fs.writeFileSync(process.env.VANTREL_CALLS, [...calls].sort().join('\n') + '\n');
  });
}

function record(page) {
  const opened = new Set();
  const goto = page.goto.bind(page);
  page.goto = (url, options) => {
    opened.add(new URL(url).href);
    return goto(url, options);
  };
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith('/api/')) return;
    if (req.isNavigationRequest() && opened.has(u.href)) return;
    calls.add(req.method() + ' ' + u.pathname);
  });
}

// A page whose waits allow for a loaded machine (puppeteer's own default
// is 30 s), whose presses outlive a list drawn again, and which notes each
// socket frame its handlers are done with (window.__handledFrames) and the
// frame callbacks still due: what a frame left on the page is read after
// the page handled it and drew it, not after a guessed while.
export async function newPage(browser) {
  const page = await browser.newPage();
  record(page);
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  // A view can draw its list again between a press finding a row and
  // pressing it (an action's reload, a broadcast): a press whose node left
  // the document is made again on what the selector finds now.
  const click = page.click.bind(page);
  page.click = async (selector, options) => {
    for (let tries = 1; ; tries++) {
      try {
        return await click(selector, options);
      } catch (e) {
        if (tries === 10 || !/Node is detached from document/.test(e.message)) throw e;
      }
    }
  };
  await page.evaluateOnNewDocument(() => {
    // Streamed Markdown is drawn at the next frame.
    let due = 0;
    const frame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => {
      due++;
      return frame((t) => { due--; fn(t); });
    };
    window.__framesDue = () => due;
    window.__handledFrames = [];
    const add = WebSocket.prototype.addEventListener;
    WebSocket.prototype.addEventListener = function (type, fn, options) {
      if (type !== 'message') return add.call(this, type, fn, options);
      return add.call(this, type, function (m) {
        try {
          return fn.call(this, m);
        } finally {
          try { window.__handledFrames.push(JSON.parse(m.data)); } catch (e) { /* not JSON */ }
        }
      }, options);
    };
  });
  return page;
}

// Watches for a state the page shows only for a while (a toast, a button's
// passing label) from now on: the returned wait resolves once pred(...args)
// held at any change of the document since. Arm it before the action.
export async function watchFor(page, pred, ...args) {
  const box = await page.evaluateHandle(`(() => {
    const pred = ${pred.toString()};
    const args = ${JSON.stringify(args)};
    const box = {};
    box.seen = new Promise((resolve) => {
      const check = () => {
        if (!pred(...args)) return;
        observer.disconnect();
        resolve(true);
      };
      const observer = new MutationObserver(check);
      observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      check();
    });
    return box;
  })()`);
  return async (what) => {
    const seen = await page.evaluate((b, limit) => Promise.race([b.seen, new Promise((r) => setTimeout(() => r(false), limit))]),
                                     box, WAIT);
    await box.dispose();
    assert.ok(seen, 'the page never showed ' + what);
  };
}

// Resolves once the page has drawn all it holds (no frame callback due).
export function drawn(page) {
  return page.waitForFunction(() => window.__framesDue() === 0, { timeout: WAIT, polling: 20 });
}

// Picks a value of a select once the page has that option (lists such as
// the agents are loaded after the page), and checks the pick took.
export async function pick(page, selector, value) {
  await page.waitForFunction((sel, v) => [...(document.querySelector(sel)?.options || [])].some((o) => o.value === v),
                             { timeout: WAIT }, selector, value);
  await page.select(selector, value);
  assert.equal(await page.$eval(selector, (n) => n.value), value);
}

export function launchBrowser() {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Answered by interception, a page may have no address of its own, and
    // the browser would take it for a public one barred from loopback.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
           '--disable-features=LocalNetworkAccessChecks'],
  });
}

// Puts the harness's one toolbox program in the database; resolves once it
// is there.
export function seedToolbox(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.stdout.off('data', onData);
      reject(new Error('the harness did not fill the toolbox'));
    }, WAIT);
    function onData(d) {
      out += d;
      if (!out.includes('harness-toolbox\n')) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve();
    }
    child.stdout.on('data', onData);
    child.stdin.write('toolbox\n');
  });
}
