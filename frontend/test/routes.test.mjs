// The routes the chat application uses (page_routes.txt) against what the
// browser suites' pages really called (each suite writes its calls when it
// ends, common.mjs) and against the server's own route table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const TABLE = path.resolve(here, '../../src/server/testdata/routes.txt');
const LIST = path.join(here, 'page_routes.txt');
const CALLS = process.env.VANTREL_CALLS_DIR;
const SUITES = (process.env.VANTREL_SUITES || '').split(',').filter(Boolean);

// [method, path] per line; blank lines and # comments left out.
function routes(file) {
  return fs.readFileSync(file, 'utf8').split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'))
    .map((l) => l.split(/\s+/).slice(0, 2));
}

// How well a route's path takes a request's path: a ":name" segment takes
// one segment, a "*name" the rest. The count of literal segments matched
// (the router prefers the more literal route), or -1.
function fit(pattern, p) {
  const want = pattern.split('/');
  const got = p.split('/');
  let literal = 0;
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith('*')) return literal;
    if (i >= got.length) return -1;
    if (want[i].startsWith(':')) {
      if (!got[i]) return -1;
    } else if (want[i] === got[i]) {
      literal++;
    } else {
      return -1;
    }
  }
  return want.length === got.length ? literal : -1;
}

function routeOf(table, method, p) {
  let best = null;
  let bestFit = -1;
  for (const [m, pattern] of table) {
    if (m !== method) continue;
    const f = fit(pattern, p);
    if (f > bestFit) [best, bestFit] = [pattern, f];
  }
  return best && `${method} ${best}`;
}

test('a request path is taken by the route the router would pick', () => {
  const table = [['GET', '/a/:id'], ['GET', '/a/search'], ['GET', '/a/:id/render/*rest'], ['DELETE', '/a/:id'],
                 ['GET', '/a']];
  const cases = [
    ['GET', '/a/search', 'GET /a/search'],
    ['GET', '/a/x1', 'GET /a/:id'],
    ['DELETE', '/a/search', 'DELETE /a/:id'],
    ['GET', '/a/x1/render/', 'GET /a/:id/render/*rest'],
    ['GET', '/a/x1/render/d/e.md', 'GET /a/:id/render/*rest'],
    ['GET', '/a', 'GET /a'],
    ['GET', '/a/', null],
    ['GET', '/a/x1/info', null],
    ['POST', '/a/x1', null],
  ];
  for (const [method, p, want] of cases) assert.equal(routeOf(table, method, p), want, `${method} ${p}`);
});

test('every route the page uses is a route the server registers', () => {
  const table = new Set(routes(TABLE).map(([m, p]) => `${m} ${p}`));
  assert.deepEqual(routes(LIST).map(([m, p]) => `${m} ${p}`).filter((r) => !table.has(r)), []);
});

test('every route the page uses is called by the page in a browser suite', () => {
  assert.ok(CALLS && SUITES.length, 'VANTREL_CALLS_DIR and VANTREL_SUITES name the suites\' records');
  const table = routes(TABLE);
  const called = new Set();
  const unknown = [];
  for (const suite of SUITES) {
    const file = path.join(CALLS, `calls-${suite}.txt`);
    assert.ok(fs.existsSync(file), `${file}: the suite ${suite} has not run`);
    for (const line of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
      const [method, p] = line.split(' ');
      const route = routeOf(table, method, p);
      if (route) called.add(route);
      else unknown.push(`${suite}: ${line}`);
    }
  }
  // A page that calls what no route serves has lost a route.
  assert.deepEqual(unknown, []);
  assert.deepEqual(routes(LIST).map(([m, p]) => `${m} ${p}`).filter((r) => !called.has(r)), []);
});
