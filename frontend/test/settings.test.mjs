// The settings parts over lists of the configuration (custom agents, MCP
// servers with their test, the roundtable, the OpenAI-compatible endpoint's keys), the
// memory view's tools and the files view's zip download and chunked
// upload, in headless chromium against the real backend (the harness).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, launchBrowser, pick, stopHarness, watchFor } from './common.mjs';
import { HOST, backendFetch, openFrontend, startHost } from './page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
fs.mkdirSync(process.env.VANTREL_TEST_OUT || os.tmpdir(), { recursive: true });
const OUT = fs.mkdtempSync(path.join(process.env.VANTREL_TEST_OUT || os.tmpdir(), 'settings-'));
const EVERYTHING = path.resolve(here, '../../src/testing/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const API_KEY = 'sk-frontend-test-key';  // the one key the harness's model takes

let harness;
let base;
let appDir;
let browser;

function openPage(init = null) {
  return openFrontend(browser, base, { height: 900, init });
}

async function api(p, options = {}) {
  const res = await backendFetch(base + p, { ...options, headers: { 'Content-Type': 'application/json' },
                                      body: options.body === undefined ? undefined : JSON.stringify(options.body) });
  return (await res.json()).data;
}

async function settings(page) {
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector('#custom-agents-form', { timeout: WAIT });
}

// Sets a field of the last card of a list part.
async function fill(page, form, name, value) {
  const sel = `${form} .entry-card:last-of-type [name="${name}"]`;
  const tag = await page.$eval(sel, (n) => n.tagName);
  if (tag === 'SELECT') return page.select(sel, value);
  await page.$eval(sel, (n) => { n.value = ''; });
  if (value) await page.type(sel, value);
}

async function submit(page, form) {
  await page.$$eval('.toast', (ts) => ts.forEach((t) => t.remove()));
  const saved = await watchFor(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '已保存'));
  await page.$eval(form, (f) => { f.dataset.before = '1'; });
  await page.click(`${form} button[type="submit"]`);
  await saved('the saved toast of ' + form);
  // The settings are drawn again from what was stored.
  await page.waitForFunction((f) => document.querySelector(f) && !document.querySelector(f).dataset.before, { timeout: WAIT }, form);
}

// The refusal shown beside the field it names, without a save.
async function refused(page, form) {
  return page.$eval(form, (f) => ({ field: f.querySelector('.invalid')?.getAttribute('name') || null,
                                    note: f.querySelector('.invalid')?.closest('label')?.querySelector('.field-error')?.textContent || null,
                                    line: f.querySelector('.form-error')?.textContent || '' }));
}

async function reply(page, pred, what) {
  const deadline = Date.now() + WAIT;
  let last;
  while (Date.now() < deadline) {
    last = await page.evaluate(() => ({
      text: [...document.querySelectorAll('#log .msg.agent .text')].map((n) => n.textContent.trim()).join('\n'),
      tools: [...document.querySelectorAll('#log .tool-call')].map((n) => n.textContent),
      approval: Boolean(document.querySelector('#log .dialog.approval:not(.closed) button[data-decision="1"]')),
      lines: [...document.querySelectorAll('#log .line')].map((n) => n.textContent),
    }));
    if (pred(last)) return last;
    if (last.approval) await page.click('#log .dialog.approval:not(.closed) button[data-decision="1"]');
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`page never showed ${what}: ${JSON.stringify(last)}`);
}

before(async () => {
  const h = await startHost();
  ({ child: harness, base, app: appDir } = h);
  // The model the turns below talk to.
  await api('/api/vantrel/config', { method: 'PUT', body: { models: [
    { name: 'default', provider: 'openai', base_url: h.model, api_key: API_KEY, model: 'gpt-test' }] } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopHarness(harness);
});

test('settings: an MCP server and a custom agent saved from their parts; in a chat the agent answers and calls the tool', async () => {
  const { page, errors } = await openPage();
  await settings(page);
  const MCP = '#mcp-form';
  // The servers a fresh install lists, left as they are by the saves below.
  const first = (await api('/api/vantrel/config')).custom;
  const seeded = first.mcp_servers || [];
  const seededAgents = first.agents || [];
  await page.click(`${MCP} .add`);
  // What the page refuses before a save, each said beside its field.
  const cases = [
    [{ name: '' }, 'name', 'MCP 服务名称不能为空'],
    [{ name: 'everything', transport_type: 'stdio', command: '' }, 'command', 'stdio 类型的服务要填写命令'],
    [{ transport_type: 'sse', url: 'ftp://127.0.0.1/x' }, 'url', '请填写以 http:// 或 https:// 开头的地址'],
    [{ transport_type: 'stdio', command: 'node', env_vars: 'not a pair' }, 'env_vars', '环境变量要写成 NAME=value，每行一个'],
  ];
  for (const [fields, field, text] of cases) {
    for (const [k, v] of Object.entries(fields)) await fill(page, MCP, k, v);
    await page.click(`${MCP} button[type="submit"]`);
    assert.deepEqual(await refused(page, MCP), { field, note: text, line: text });
  }
  assert.deepEqual((await api('/api/vantrel/config')).custom.mcp_servers || [], seeded);
  await fill(page, MCP, 'env_vars', 'MCP_NOTE=来自设置');
  await fill(page, MCP, 'args', `${EVERYTHING}\nstdio`);
  await fill(page, MCP, 'desc', '测试用的 MCP 服务');
  await submit(page, MCP);
  const stored = (await api('/api/vantrel/config')).custom.mcp_servers;
  assert.deepEqual(stored.slice(0, seeded.length), seeded);
  assert.deepEqual(stored.slice(seeded.length).map((s) => [s.name, s.transport_type, s.command, s.args, s.env_vars, s.enabled]),
                   [['everything', 'stdio', 'node', [EVERYTHING, 'stdio'], ['MCP_NOTE=来自设置'], true]]);

  // The agent's tool groups are the list route's, with availability and
  // reason; the new server's group among them once saved.
  const groups = await api('/api/vantrel/config/tools');
  assert.ok(groups.some((g) => g.name === 'mcp-everything'), JSON.stringify(groups));
  const AGENTS = '#custom-agents-form';
  await page.click(`${AGENTS} .add`);
  assert.deepEqual(await page.$$eval(`${AGENTS} .entry-card:last-of-type .tool-group`, (ls) => ls.map((l) => l.textContent)),
                   groups.map((g) => g.name + (g.available ? '可用' : '不可用' + (g.reason ? '：' + g.reason : ''))));
  await page.click(`${AGENTS} button[type="submit"]`);
  assert.equal((await refused(page, AGENTS)).note, '智能体名称不能为空');
  await fill(page, AGENTS, 'name', '表格专家');
  await fill(page, AGENTS, 'desc', '整理表格');
  await fill(page, AGENTS, 'system_prompt', '你是表格专家，工作目录 ');
  // A variable goes in from its button, where the cursor is.
  await page.$$eval(`${AGENTS} .entry-card:last-of-type .template-var`, (bs) => bs.find((b) => b.textContent === '{workspace_dir}').click());
  await page.click(`${AGENTS} .entry-card:last-of-type .tool-group input[value="mcp-everything"]`);
  await submit(page, AGENTS);
  const cfg = await api('/api/vantrel/config');
  assert.deepEqual(cfg.custom.agents.slice(0, seededAgents.length), seededAgents);
  assert.deepEqual(cfg.custom.agents.slice(seededAgents.length).map((a) => [a.name, a.desc, a.system_prompt, a.tools]),
                   [['表格专家', '整理表格', '你是表格专家，工作目录 {workspace_dir}', ['mcp-everything']]]);
  // Saved alone: the MCP part's servers stayed.
  assert.equal(cfg.custom.mcp_servers.length, seeded.length + 1);

  // The chat's agent list picks it up; its prompt reaches the model with
  // the variable filled in, and the model's call of the server's tool runs.
  await page.click('#nav [data-view="chat"]');
  await page.click('#new-chat');
  await pick(page, '#agent', '表格专家');
  await page.type('#message', '你的设定是什么');
  await page.click('#send');
  const told = await reply(page, (t) => t.text.includes('设定：'), 'the agent\'s prompt');
  assert.ok(told.text.includes(`你是表格专家，工作目录 ${path.join(appDir, 'workspace')}`), told.text);
  assert.equal(told.text.includes('{workspace_dir}'), false);
  await page.waitForFunction(() => !document.querySelector('#send')?.disabled, { timeout: WAIT });
  await page.type('#message', '回声');
  await page.click('#send');
  const echoed = await reply(page, (t) => t.text.includes('回声完毕。'), 'the echo tool\'s result');
  assert.ok(echoed.tools.some((t) => t.includes('echo') && t.includes('来自页面的回声')), JSON.stringify(echoed.tools));
  assert.deepEqual(errors, []);
  await page.close();
});

// A loopback port no one holds right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The reference MCP server over streamable HTTP on a port of its own.
async function httpReferenceServer() {
  const port = await freePort();
  // Node 18 (Debian 12's) has no global crypto unless asked for it.
  const flags = Number(process.versions.node.split('.')[0]) < 19 ? ['--experimental-global-webcrypto'] : [];
  const child = spawn('node', [...flags, EVERYTHING, 'streamableHttp'], { env: { ...process.env, PORT: String(port) },
                                                                stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('MCP server not listening: ' + out)), WAIT);
    const seen = (d) => {
      out += d;
      if (out.includes(`listening on port ${port}`)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`MCP server ended (${code}): ${out}`));
    });
  });
  return { child, url: `http://127.0.0.1:${port}/mcp` };
}

test('settings: an MCP server\'s test lists its tools before a save, over stdio and HTTP with a masked header; a bad command shows the error', async () => {
  const { page, errors } = await openPage();
  await settings(page);
  const MCP = '#mcp-form';
  const card = `${MCP} .entry-card:last-of-type`;
  const before = (await api('/api/vantrel/config')).custom;
  const tested = async () => {
    const result = `${card} .mcp-test-result`;
    await page.$eval(result, (n) => { n.textContent = ''; });
    await page.click(`${card} .mcp-test`);
    await page.waitForFunction((sel) => /^(连接成功|测试失败)/.test(document.querySelector(sel)?.textContent || ''),
                               { timeout: WAIT }, result);
    return page.$eval(result, (n) => ({ text: n.querySelector('div').textContent,
                                        tools: [...n.querySelectorAll('.tool-name')].map((t) => t.textContent) }));
  };

  await page.click(`${MCP} .add`);
  await fill(page, MCP, 'name', 'probe');
  await fill(page, MCP, 'command', 'node');
  await fill(page, MCP, 'args', `${EVERYTHING}\nstdio`);
  let got = await tested();
  assert.equal(got.text, `连接成功，服务提供 ${got.tools.length} 个工具：`);
  assert.ok(got.tools.includes('echo'), got.tools.join());
  await fill(page, MCP, 'command', '/nonexistent/mcp-server');
  assert.deepEqual(await tested(), {
    text: '测试失败：连接 MCP 服务失败: failed to start MCP client for probe: fork/exec /nonexistent/mcp-server: No such file or directory',
    tools: [] });
  // Tested is not saved.
  assert.deepEqual((await api('/api/vantrel/config')).custom, before);

  const remote = await httpReferenceServer();
  try {
    await page.select(`${card} [name="transport_type"]`, 'http');
    await fill(page, MCP, 'url', remote.url);
    await page.$eval(`${card} [name="enabled"]`, (n) => { n.checked = false; });
    // A header the page refuses, said beside it, before any save.
    const bad = [['X Team', '7', '请求头名称只能包含字母、数字和 !#$%&\'*+-.^_`|~'], ['', '7', '请求头名称不能为空']];
    await page.click(`${card} .add-header`);
    for (const [name, value, text] of bad) {
      await page.$eval(`${card} .header-row:last-child .header-name`, (n, v) => { n.value = v; }, name);
      await page.$eval(`${card} .header-row:last-child .header-value`, (n, v) => { n.value = v; }, value);
      await page.click(`${MCP} button[type="submit"]`);
      assert.deepEqual(await page.$eval(MCP, (f) => ({
        invalid: f.querySelector('.invalid')?.className || '',
        note: f.querySelector('.invalid')?.parentElement.querySelector('.field-error')?.textContent || '',
        line: f.querySelector('.form-error')?.textContent || '' })), { invalid: 'header-name invalid', note: text, line: text });
    }
    assert.deepEqual((await api('/api/vantrel/config')).custom, before);
    await page.$eval(`${card} .header-row:last-child`, (r) => r.querySelectorAll('input').forEach((n) => { n.value = ''; }));
    await page.type(`${card} .header-row:last-child .header-name`, 'Authorization');
    await page.type(`${card} .header-row:last-child .header-value`, 'Bearer page-secret-1');
    await submit(page, MCP);

    // Stored, the value shows only masked, on the page as in the API.
    const saved = (await api('/api/vantrel/config')).custom.mcp_servers.at(-1);
    assert.deepEqual([saved.name, saved.transport_type, saved.url, Object.keys(saved.headers)],
                     ['probe', 'http', remote.url, ['Authorization']]);
    assert.match(saved.headers.Authorization, /^\*{4,}et-1$/);
    await page.$eval(card, (c) => { c.open = true; });
    assert.deepEqual(await page.$$eval(`${card} .header-row`, (rs) => rs.map((r) => [r.querySelector('.header-name').value,
                                                                                    r.querySelector('.header-value').value])),
                     [['Authorization', saved.headers.Authorization]]);
    assert.equal(await page.evaluate(() => document.body.innerHTML.includes('page-secret')), false);
    // The masked value goes back; the server puts the stored one in its place.
    got = await tested();
    assert.equal(got.text, `连接成功，服务提供 ${got.tools.length} 个工具：`);
    assert.ok(got.tools.includes('echo'), got.tools.join());
  } finally {
    remote.child.kill('SIGTERM');
  }
  await page.click(`${card} .remove`);
  await submit(page, MCP);
  assert.deepEqual((await api('/api/vantrel/config')).custom.mcp_servers, before.mcp_servers);
  // The failed test's reply is the one error the page logged.
  assert.deepEqual(errors.map((e) => e.includes('/api/vantrel/config/mcp/tools')), [true]);
  await page.close();
});

test('settings: the endpoint\'s keys show masked and stay when left; the roundtable checks its rounds', async () => {
  const { page, errors } = await openPage();
  await settings(page);
  const KEYS = '#openai-api-form';
  await page.click('#add-openai-key');
  await page.click(`${KEYS} button[type="submit"]`);
  assert.equal((await refused(page, KEYS)).note, 'API Key 不能为空：请填写或删除这一行');
  await page.type(`${KEYS} .new-key`, 'sk-local-first-1111');
  await submit(page, KEYS);
  await page.waitForSelector(`${KEYS} .key-mask`, { timeout: WAIT });
  await page.click('#add-openai-key');
  await page.type(`${KEYS} .new-key`, 'sk-local-second-2222');
  await submit(page, KEYS);
  await page.waitForFunction((f) => document.querySelectorAll(`${f} .key-mask`).length === 2, { timeout: WAIT }, KEYS);
  const masks = await page.$$eval(`${KEYS} .key-mask`, (ns) => ns.map((n) => n.textContent));
  // The page holds only what the API shows: masks, never the keys.
  assert.deepEqual(masks, (await api('/api/vantrel/config')).openai_api.api_keys);
  assert.ok(masks.every((m) => /^\*{4,}.{0,4}$/.test(m)), masks.join());
  assert.equal(await page.evaluate(() => document.body.innerHTML.includes('sk-local')), false);
  // Removing the first leaves the second as stored: the endpoint takes it.
  await page.$$eval(`${KEYS} .key-row .remove`, (bs) => bs[0].click());
  await submit(page, KEYS);
  assert.deepEqual((await api('/api/vantrel/config')).openai_api.api_keys, [masks[1]]);
  const res = await fetch(base + '/v1/models', { headers: { Authorization: 'Bearer sk-local-second-2222' } });
  const gone = await fetch(base + '/v1/models', { headers: { Authorization: 'Bearer sk-local-first-1111' } });
  assert.deepEqual([res.status, gone.status], [200, 401]);

  const RT = '#roundtable-form';
  const members = (await api('/api/vantrel/config')).roundtable.members || [];
  await page.click(`${RT} .add`);
  await fill(page, RT, 'name', '甲');
  await page.click(`${RT} .add`);
  await fill(page, RT, 'name', '乙');
  await fill(page, RT, 'model', 'default');
  await page.$eval(`${RT} [name="max_iterations"]`, (n) => { n.value = '0'; });
  await page.click(`${RT} button[type="submit"]`);
  assert.deepEqual(await refused(page, RT), { field: 'max_iterations', note: '最大轮数至少为 1', line: '最大轮数至少为 1' });
  await page.$eval(`${RT} [name="max_iterations"]`, (n) => { n.value = '2'; });
  await submit(page, RT);
  const rt = (await api('/api/vantrel/config')).roundtable;
  // Numbered in their order, the stored ones first as they were.
  assert.deepEqual(rt.members.slice(0, members.length).map((m) => [m.name, m.desc, m.model]),
                   members.map((m) => [m.name, m.desc, m.model]));
  const n = members.length;
  assert.deepEqual([rt.max_iterations, rt.members.map((m) => m.index), rt.members.slice(n).map((m) => [m.name, m.model])],
                   [2, rt.members.map((m, i) => i + 1), [['甲', ''], ['乙', 'default']]]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('memories: the layers\' counts, and clear asks first', async () => {
  const { page, errors } = await openPage();
  await page.click('#nav [data-view="memories"]');
  await page.waitForSelector('#memory-list .memory-row', { timeout: WAIT });
  const counts = await api('/api/vantrel/memory/stats');
  await page.waitForFunction(() => document.querySelector('#memory-stats')?.textContent.startsWith('各层条目'), { timeout: WAIT });
  assert.equal(await page.$eval('#memory-stats', (n) => n.textContent),
               '各层条目：' + Object.entries(counts).map(([l, n]) => `L${l} ${n} 条`).join(' · '));
  await page.click('#memory-clear');
  assert.equal(await page.$eval('#memory-clear', (n) => n.textContent), '确认清空全部记忆');
  assert.ok(((await api('/api/vantrel/memory')) || []).length > 0, 'one click clears nothing');
  await page.click('#memory-clear');
  await page.waitForSelector('#memories-view-body .empty', { timeout: WAIT });
  assert.deepEqual((await api('/api/vantrel/memory')) || [], []);
  // Crystallizing needs a session picked first.
  await page.click('#memory-crystallize');
  assert.equal(await page.$eval('#crystallize-result', (n) => n.textContent), '请先选择一个会话');
  // A session of the chat above: its text alone holds no tool steps to keep.
  const sid = (await api('/api/vantrel/sessions')).sessions[0].session_id;
  await pick(page, '#crystallize-session', sid);
  await page.click('#memory-crystallize');
  await page.waitForFunction(() => !document.querySelector('#crystallize-result').textContent.startsWith('正在'), { timeout: WAIT });
  assert.equal(await page.$eval('#crystallize-result', (n) => n.textContent), '这个会话里没有可以沉淀的流程');
  assert.deepEqual(errors, []);
  await page.close();
});

test('files: a file over the body limit goes up in chunks with a bar; a folder downloads as a zip; reveal on the desktop only', async () => {
  const ws = path.join(appDir, 'workspace');
  fs.mkdirSync(path.join(ws, 'docs', 'inner'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'docs', 'a.txt'), '甲');
  fs.writeFileSync(path.join(ws, 'docs', 'inner', 'b.txt'), '乙');
  // 101 MiB, past the server's 100 MiB body limit, of no repeating pattern.
  const big = path.join(OUT, 'big.bin');
  const fd = fs.openSync(big, 'w');
  for (let i = 0; i < 101; i++) fs.writeSync(fd, crypto.randomBytes(1024 * 1024));
  fs.closeSync(fd);
  const digest = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');

  const { page, errors } = await openPage();
  await page.click('#nav [data-view="files"]');
  await page.waitForSelector('#file-list .file-row[data-path="docs"]', { timeout: WAIT });
  assert.equal(await page.$('#file-list .reveal'), null);
  const bar = await watchFor(page, () => {
    const p = document.querySelector('#upload-progress:not([hidden]) progress');
    return p && p.value > 0 && p.value < p.max;
  });
  await (await page.$('#upload-input')).uploadFile(big);
  await bar('the upload\'s bar part-way');
  await page.waitForSelector('#file-list .file-row[data-path="big.bin"]', { timeout: WAIT });
  assert.equal(await page.$eval('#upload-progress', (n) => n.hidden), true);
  assert.equal(digest(path.join(ws, 'big.bin')), digest(big));

  const into = fs.mkdtempSync(path.join(OUT, 'dl-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: into });
  await page.click('#file-list .file-row[data-path="docs"] .download-zip');
  const zip = path.join(into, 'docs.zip');
  const deadline = Date.now() + WAIT;
  while (!fs.existsSync(zip) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const names = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
  assert.deepEqual(names, ['docs/', 'docs/a.txt', 'docs/inner/', 'docs/inner/b.txt']);
  assert.equal(execFileSync('unzip', ['-p', zip, 'docs/inner/b.txt'], { encoding: 'utf8' }), '乙');
  assert.deepEqual(errors, []);
  await page.close();
  fs.rmSync(big);

  // In the desktop window each row offers to show it in the file manager
  // (a browser has no desktop window).
  if (HOST === 'server') return;
  const desk = await openPage(() => {
    window.IS_DESKTOP = true;
    window.VANTREL_API_BASE = window.location.origin;
  });
  await desk.page.click('#nav [data-view="files"]');
  await desk.page.waitForSelector('#file-list .file-row[data-path="docs"] .reveal', { timeout: WAIT });
  // The harness stands in for the file manager and tells what it showed.
  const revealed = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('nothing was shown in the file manager')), WAIT);
    const onData = (d) => {
      const m = (out += d).match(/harness-reveal (\w+) (\S+)\n/);
      if (!m) return;
      clearTimeout(timer);
      harness.stdout.off('data', onData);
      resolve([m[1], m[2]]);
    };
    harness.stdout.on('data', onData);
  });
  await desk.page.click('#file-list .file-row[data-path="docs"] .reveal');
  assert.deepEqual(await revealed, ['dir', fs.realpathSync(path.join(appDir, 'workspace', 'docs'))]);
  // Its service listens on this machine only, and the share links say so.
  assert.match(await desk.page.$eval('#files-view', (n) => n.textContent), /只有这台电脑能打开/);
  assert.deepEqual(desk.errors, []);
  await desk.page.close();
});
