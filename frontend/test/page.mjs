// A page of the application at the harness backend's origin, on one of two
// hosts (VANTREL_HOST): "desktop", the page as the desktop window has it,
// where requests for /api/, /ws and /health go to the backend and
// everything else is answered from frontend/ (the page's libraries from the
// build's copy); or "server", the server mode serving its own copy with
// login on, the page signed in. The socket frames the page sends and gets
// are recorded.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, newPage, startHarness } from './common.mjs';

export const HOST = process.env.VANTREL_HOST === 'server' ? 'server' : 'desktop';
// The harness's login in server mode.
export const LOGIN = { username: 'admin', password: 'pw-frontend-test' };
let token = null;

// Starts the harness for the host, with no model set yet (a first run);
// on the server host it signs in.
export async function startHost() {
  const h = await startHarness(HOST === 'server' ? ['--server', '--first-run'] : []);
  if (HOST === 'server') await signIn(h.base);
  return h;
}

// Signs in as the given user; later pages and backend calls carry the new
// token (a change of the login ends the one before).
export async function signIn(base, login = LOGIN) {
  const res = await fetch(base + '/api/vantrel/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                        body: JSON.stringify(login) });
  token = (await res.json()).data?.token;
  assert.ok(token, 'the harness takes its login');
}

// A request to the backend as the signed-in user (no login on the desktop).
export function backendFetch(url, options = {}) {
  const headers = token ? { ...(options.headers || {}), Authorization: 'Bearer ' + token } : options.headers;
  return fetch(url, { ...options, headers });
}

const here = path.dirname(fileURLToPath(import.meta.url));
const FRONTEND = path.resolve(here, '..');
const VENDOR = process.env.VANTREL_VENDOR;

export const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

// A file of frontend/ for a path of the page's origin, or the build's copy
// of the libraries under /vendor/; null outside them (or in the test folder).
export function frontendFile(pathname) {
  let rel = decodeURIComponent(pathname);
  if (rel === '/' || rel === '') rel = '/index.html';
  let root = FRONTEND;
  if (rel.startsWith('/vendor/')) {
    assert.ok(VENDOR, 'VANTREL_VENDOR names the copied libraries');
    root = path.resolve(VENDOR);
    rel = rel.slice('/vendor'.length);
  }
  const file = path.resolve(root, '.' + rel);
  if (!file.startsWith(root + path.sep) || file.startsWith(path.join(FRONTEND, 'test') + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch (e) {
    return null;
  }
}

function backendPath(p) {
  return p.startsWith('/api/') || p === '/ws' || p === '/health';
}

// A page at the backend's origin whose socket frames are recorded; init
// runs in it before its own scripts.
export async function openFrontend(browser, base, { width = 1280, height = 800, init = null } = {}) {
  const page = await newPage(browser);
  await page.setViewport({ width, height });
  if (token) {
    // Signed in as the login page leaves it: the cookie for the pages, the
    // stored token for the calls.
    await page.setCookie({ name: 'ql_token', value: token, url: base, sameSite: 'Lax' });
    await page.evaluateOnNewDocument((t) => {
      try {
        if (location.origin !== 'null' && !localStorage.getItem('ql_token')) localStorage.setItem('ql_token', t);
      } catch (e) { /* a document without storage */ }
    }, token);
  } else {
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.origin !== base || backendPath(u.pathname)) return req.continue();
      const file = frontendFile(u.pathname);
      if (!file) return req.respond({ status: 404, contentType: 'text/plain', body: 'not found' });
      return req.respond({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream',
                           body: fs.readFileSync(file) });
    });
  }
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // A failed request (a 404 of the API included) shows as a console error.
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text() + ' ' + (m.location()?.url || '')); });
  const frames = { sent: [], received: [] };
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const parse = (text) => { try { return JSON.parse(text); } catch (e) { return null; } };
  cdp.on('Network.webSocketFrameSent', (e) => frames.sent.push(parse(e.response.payloadData)));
  cdp.on('Network.webSocketFrameReceived', (e) => frames.received.push(parse(e.response.payloadData)));
  if (init) await page.evaluateOnNewDocument(init);
  await page.goto(base + '/', { waitUntil: 'load' });
  return { page, frames, errors };
}

export async function waitFrame(frames, list, pred, what) {
  const deadline = Date.now() + WAIT;
  while (Date.now() < deadline) {
    const hit = frames[list].find((f) => f && pred(f));
    if (hit) return hit;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no frame: ' + what);
}
