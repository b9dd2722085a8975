// What the browser tests share: the harness backend (harness.cpp) and the
// headless chromium they drive.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const HARNESS = process.env.VANTREL_HARNESS;
const CHROMIUM = process.env.VANTREL_CHROMIUM || '/usr/bin/chromium';
// Generous: the backend may be a sanitizer build on a loaded machine.
export const WAIT = 90_000;

// Starts the harness (args: [] or ['--server']); resolves once it named its
// port, application folder and model address.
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
        resolve({ child, port: Number(m[1]), app: m[2], model: m[3] });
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
