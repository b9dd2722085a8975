// The application in headless chromium against the real backend (the
// harness binary: the backend on a free port, its model a loopback fake),
// on the host VANTREL_HOST names (page.mjs): the desktop's page from
// frontend/, or the server mode's own copy with login on. What holds on
// one host only is skipped on the other.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, drawn, go, hold, launchBrowser, newPage, pick, seedToolbox, stopHarness, watchFor } from './common.mjs';
import { HOST, LOGIN, TYPES, backendFetch, frontendFile, openFrontend, signIn, startHost, waitFrame } from './page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FRONTEND = path.resolve(here, '..');
// The AutoCLI download fails at once: nothing answers on this port.
process.env.VANTREL_DOWNLOAD_PROXY = 'http://127.0.0.1:1';
const OUT = process.env.VANTREL_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-frontend-'));

let harness;
let base;
let appDir;
let modelBase;
let browser;

// A page at the backend's origin whose socket frames are recorded; init
// runs in it before its own scripts.
function openPage(init = null) {
  return openFrontend(browser, base, { init });
}

// What the chat shows, read off the page when it has drawn all it holds:
// a history drawn at once shows its text a frame after the rest.
function transcript(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const read = () => {
      const texts = (sel) => [...document.querySelectorAll(sel)].map((n) => n.textContent);
      return {
        users: texts('#log .msg.user .text'),
        reasoning: texts('#log .reasoning-text').join(''),
        // Rendered Markdown: each block's text without its edge white space.
        text: texts('#log .msg.agent .text').map((t) => t.trim()).join(''),
        toolCalls: texts('#log .tool-call .tool-title'),
        results: texts('#log .tool-call .tool-result'),
        dialogs: document.querySelectorAll('#log .dialog.approval').length,
        openDialogs: document.querySelectorAll('#log .dialog.approval:not(.closed)').length,
        lines: texts('#log .line'),
        running: !document.getElementById('cancel').disabled,
      };
    };
    const attempt = () => (window.__framesDue() ? setTimeout(attempt, 20) : resolve(read()));
    attempt();
  }));
}

async function until(page, pred, what) {
  const deadline = Date.now() + WAIT;
  let last;
  while (Date.now() < deadline) {
    last = await transcript(page);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`page never showed ${what}: ${JSON.stringify(last)}`);
}

async function sessions() {
  const res = await backendFetch(base + '/api/vantrel/sessions');
  return (await res.json()).data.sessions;
}

const REASONING = Array.from({ length: 6 }, (_, i) => `思考${i + 1}；`).join('');
const TEXT = Array.from({ length: 16 }, (_, i) => `片段${i + 1}`).join(' ');
const ASK = '请执行写入';

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  ({ child: harness, base, app: appDir, model: modelBase } = await startHost());
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopHarness(harness);
});

let chatSession;
const API_KEY = 'sk-frontend-test-key';  // the one key the harness's model takes

// Sets a field of the open model card.
async function fill(page, name, value) {
  const sel = `#model-list .model-card[open] [name="${name}"]`;
  if (await page.$eval(sel, (n) => n.tagName) === 'SELECT') return page.select(sel, value);
  await page.$eval(sel, (n) => { n.value = ''; });
  return page.type(sel, value);
}

test('a first run shows the guide; a model set in the settings answers in Markdown', async () => {
  const { page, errors } = await openPage();
  await page.waitForSelector('#setup-guide:not([hidden])', { timeout: WAIT });
  assert.match(await page.$eval('#setup-guide', (n) => n.textContent), /名为 default 的模型已经建好，填写它的 API Key/);

  // A fresh install holds a model named default without a key: the guide
  // opens it with the key field focused, hidden as a password.
  await page.click('#setup-open-settings');
  await page.waitForFunction(() => document.activeElement?.name === 'api_key', { timeout: WAIT });
  assert.deepEqual(await page.evaluate(() => {
    const key = document.activeElement;
    const card = key.closest('.model-card');
    return { open: card.open, name: card.querySelector('[name="name"]').value, type: key.type,
             cards: document.querySelectorAll('#model-list .model-card').length };
  }), { open: true, name: 'default', type: 'password', cards: 3 });
  // Its show button shows the key and hides it again.
  await page.type('#model-list .model-card[open] [name="api_key"]', 'abc');
  await page.click('#model-list .model-card[open] .reveal');
  assert.equal(await page.$eval('#model-list .model-card[open] [name="api_key"]', (n) => n.type), 'text');
  await page.click('#model-list .model-card[open] .reveal');
  assert.equal(await page.$eval('#model-list .model-card[open] [name="api_key"]', (n) => n.type), 'password');

  // A second model named default, as an older guide said, is refused in
  // Chinese, saying what to do, and the stored one is opened again.
  await page.click('#add-model');
  await fill(page, 'name', 'default');
  const refused = await watchFor(page, () => [...document.querySelectorAll('.toast.error')].some((t) =>
    /^保存失败：已有名为「default」的模型。请在已打开的「default」中填写 API Key/.test(t.textContent)));
  await page.click('#models-form button[type="submit"]');
  await refused('the refused duplicate');
  assert.equal(await page.$eval('#model-list .model-card[open]', (c) => c.dataset.original), 'default');
  await page.$$eval('#model-list .model-card', (cs) => cs[cs.length - 1].querySelector('.danger').click());
  assert.equal(await page.$$eval('#model-list .model-card', (cs) => cs.length), 3);
  // The toast would lie over the buttons below.
  await page.$$eval('.toast', (ts) => ts.forEach((t) => t.remove()));

  await fill(page, 'provider', 'openai');
  await fill(page, 'base_url', modelBase);
  await fill(page, 'model', 'gpt-test');
  // The test action shows the service's answer: its error, then its models.
  await fill(page, 'api_key', 'sk-wrong');
  await page.click('#model-list .model-card[open] .model-test');
  await page.waitForSelector('.model-test-result .error', { timeout: WAIT });
  assert.match(await page.$eval('.model-test-result', (n) => n.textContent), /401|invalid api key/);
  // The refused listing is the browser's one logged failure of this walk.
  assert.deepEqual(errors.map((e) => /400 .*\/api\/vantrel\/providers\/models/.test(e)), [true]);
  errors.length = 0;
  await fill(page, 'api_key', API_KEY);
  await page.click('#model-list .model-card[open] .model-test');
  await page.waitForSelector('.model-test-result .model-names li', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('.model-test-result li', (ns) => ns.map((n) => n.textContent)),
                   ['gpt-test', 'gpt-test-mini']);
  const saved = await watchFor(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('已保存')));
  await page.click('#models-form button[type="submit"]');
  await saved('the saved toast');

  await page.click('#nav [data-view="chat"]');
  await page.waitForSelector('#setup-guide[hidden]', { timeout: WAIT });
  await page.click('#new-chat');
  await page.type('#message', '请给我一个表格');
  // Rendered while it streams: the heading shows while the model holds
  // the rest of the answer.
  await hold(harness, 1);
  await page.click('#send');
  await page.waitForFunction(() => document.querySelector('#log .msg.agent .text h1') && !document.querySelector('#log pre'),
                             { timeout: WAIT, polling: 'mutation' });
  go(harness);
  await until(page, (t) => t.lines.includes('处理完成'), 'the end of the turn');
  const shown = await page.$eval('#log .msg.agent .text', (n) => ({
    h1: n.querySelector('h1')?.textContent,
    strong: n.querySelector('strong')?.textContent,
    link: [n.querySelector('a')?.getAttribute('href'), n.querySelector('a')?.getAttribute('target')],
    items: [...n.querySelectorAll('ul li')].map((li) => li.textContent),
    cells: [...n.querySelectorAll('table tr')].map((tr) => [...tr.children].map((c) => c.textContent)),
    quote: n.querySelector('blockquote')?.textContent.trim(),
    code: n.querySelector('pre code.language-python')?.textContent,
    keywords: [...n.querySelectorAll('pre code .hljs-keyword')].map((k) => k.textContent),
    font: getComputedStyle(n.querySelector('pre code')).fontFamily,
  }));
  assert.deepEqual(shown, {
    h1: '结果概览',
    strong: '重点',
    link: ['https://example.com/doc', '_blank'],
    items: ['第一项', '第二项'],
    cells: [['名称', '数量'], ['苹果', '3'], ['香蕉', '5']],
    quote: '引用的一句话',
    code: 'def greet(name):\n    return f"hello {name}"\n',
    keywords: ['def', 'return'],
    font: shown.font,
  });
  assert.match(shown.font, /mono/i);

  // The code block's copy button puts the code on the clipboard.
  await browser.defaultBrowserContext().overridePermissions(base, ['clipboard-read', 'clipboard-write',
                                                                   'clipboard-sanitized-write']);
  await page.bringToFront();
  const copied = await watchFor(page, () => document.querySelector('#log .code-block .copy').textContent === '已复制');
  await page.click('#log .code-block .copy');
  await copied('the copied label');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown.code);
  assert.deepEqual(errors, []);
  await page.screenshot({ path: path.join(OUT, 'markdown.png') });
  await page.close();
});

test('errors from below the page are told in Chinese, their cause kept', async () => {
  const { page, errors } = await openPage();
  // Texts as the API and the services below it give them.
  const cases = [
    ['保存失败', 'duplicate model name: default', /^保存失败：已有同名的模型：.*。原因：duplicate model name: default$/],
    ['测试失败', 'Post "http://127.0.0.1:1/v1/models": Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn\'t connect to server',
     /^测试失败：无法连接到服务：.*。原因：Post "http:\/\/127\.0\.0\.1:1\/v1\/models": Failed to connect/],
    ['保存失败', '[channels] weixin: allow_from is empty, no sender is admitted',
     /^保存失败：渠道还没有允许的发送者.*。原因：\[channels\] weixin: allow_from is empty/],
    ['同步失败', 'request failed: Get "https://open.example/x": HTTP 418', /^同步失败：请求失败：.*。原因：request failed: Get /],
    ['读取失败', 'unauthorized', /^读取失败：API Key 无效或缺失.*。原因：unauthorized$/],
    ['同步到飞书失败', 'lark space ID not configured', /^同步到飞书失败：还缺少必要的设置.*。原因：lark space ID not configured$/],
    // The API's own Chinese texts stay as they are.
    ['查看失败', '密码错误', /^查看失败：密码错误$/],
    ['删除失败', 'something odd happened', /^删除失败：服务返回了错误。原因：something odd happened$/],
    ['删除失败', '', /^删除失败：出现未知错误，请重试$/],
  ];
  const got = await page.evaluate(async (list) => {
    const { failText } = await import('/js/dom.js');
    return list.map(([action, message]) => failText(action, new Error(message)));
  }, cases.map(([a, m]) => [a, m]));
  cases.forEach(([, message, want], i) => assert.match(got[i], want, message));
  assert.deepEqual(errors, []);
  await page.close();
});

// Streams the scripted 1 MiB answer in a new chat and checks what it shows;
// the page's long tasks meanwhile and the longest of them.
async function streamLargeAnswer(page) {
  await page.click('#new-chat');
  await page.type('#message', '请给一个大段回答');
  const from = await page.evaluate(() => performance.now());
  await page.click('#send');
  await page.waitForFunction(() => [...document.querySelectorAll('#log .line')].some((n) => n.textContent === '处理完成'),
                             { timeout: WAIT, polling: 250 });
  await drawn(page);
  const shown = await page.evaluate(() => {
    const n = document.querySelector('#log .msg.agent .text');
    const code = n.querySelector('pre code').textContent;
    const rows = [...n.querySelectorAll('table tr')];
    const aligns = new Set(rows.map((tr) => [...tr.children].map((c) => getComputedStyle(c).textAlign).join()));
    return {
      h1: n.querySelector('h1')?.textContent,
      paragraphs: [...n.querySelectorAll(':scope > p')].length,
      lines: code.split('\n').length - 1,
      first: code.slice(0, code.indexOf('\n')),
      last: code.slice(code.lastIndexOf('\n', code.length - 2) + 1),
      rows: rows.length,
      aligns: [...aligns],
      ends: [rows[1], rows[rows.length - 1]].map((tr) => [...tr.children].map((c) => c.textContent)),
      end: n.lastElementChild.textContent,
      size: n.textContent.length,
    };
  });
  assert.deepEqual({ ...shown, size: undefined }, {
    h1: '大段回答',
    paragraphs: 101,
    lines: 20000,
    first: "value_00001 = compute(1, 'item-00001')  # line 1",
    last: "value_20000 = compute(20000, 'item-20000')  # line 20000\n",
    rows: 301,
    aligns: ['left,right'],
    ends: [['项目1', '3'], ['项目300', '900']],
    end: '大段回答完毕。',
    size: undefined,
  });
  const tasks = await page.evaluate((t) => window.__longTasks.filter((e) => e.start >= t), from);
  const longest = Math.max(0, ...tasks.map((e) => e.duration));
  console.log(`1 MiB answer (${shown.size} characters shown): ${tasks.length} long tasks, the longest ${Math.round(longest)} ms`,
              JSON.stringify(tasks.map((e) => [Math.round(e.start - from), Math.round(e.duration)])));
  return { longest, tasks };
}

test('a 1 MiB answer streams without a main-thread task over 100 ms, its table aligned', async () => {
  // Every long task of the page, from its start.
  const { page, errors } = await openPage(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.waitForSelector('#setup-guide[hidden]', { timeout: WAIT });
  // A task stretched by the rest of a loaded machine is not the page's: the
  // answer is streamed again, in a new chat, up to three times, and one run
  // must keep every task within the bound.
  let longest = Infinity, tasks = [];
  for (let attempt = 0; attempt < 3 && longest > 100; attempt++) {
    ({ longest, tasks } = await streamLargeAnswer(page));
  }
  assert.ok(longest <= 100, 'a task of ' + Math.round(longest) + ' ms: ' + JSON.stringify(tasks));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a turn streams, survives a reload, stops for approval and shows the result', async () => {
  const { page, frames, errors } = await openPage();
  await pick(page, '#mode', 'deep');
  await pick(page, '#agent', 'coder');
  await page.type('#message', ASK);
  // The model stops after the first piece of reasoning and after the third
  // of text, until the page has shown them.
  await hold(harness, 1, 9);
  await page.click('#send');

  const chat = await waitFrame(frames, 'sent', (f) => f.type === 'chat', 'chat');
  assert.equal(chat.message, ASK);
  assert.equal(chat.mode, 'deep');
  assert.equal(chat.agent_name, 'coder');
  chatSession = chat.session_id;

  // Reasoning and text arrive in pieces: the page shows a part before the whole.
  let seen = await until(page, (t) => t.reasoning.includes('思考1；'), 'reasoning');
  assert.notEqual(seen.reasoning, REASONING);
  go(harness);
  seen = await until(page, (t) => t.text.includes('片段3'), 'streamed text');
  assert.ok(!seen.text.includes('片段16'), 'the reload happens mid-turn');
  assert.equal(seen.reasoning, REASONING);

  const before = frames.received.length;
  const sentAtReload = frames.sent.length;
  await page.reload({ waitUntil: 'load' });
  // The rest of the turn streams while the reloaded page resumes.
  go(harness);
  seen = await until(page, (t) => t.openDialogs === 1, 'the approval dialog');
  // The reloaded page holds none of the turn: it asks for all of it.
  const resumed = await waitFrame({ sent: frames.sent.slice(sentAtReload) }, 'sent',
                                  (f) => f.type === 'resume' && f.session_id === chatSession, 'resume');
  assert.ok(!('last_event_id' in resumed), JSON.stringify(resumed));
  // After the reload every piece shows once: history, then the turn's rest.
  assert.equal(seen.reasoning, REASONING);
  assert.equal(seen.text, TEXT);
  assert.deepEqual(seen.users, [ASK]);
  assert.equal(seen.toolCalls.length, 1);
  assert.match(seen.toolCalls[0], /execute|执行/);
  assert.equal(seen.dialogs, 1);
  // The card shows the command, the model's reason and its risk.
  const facts = await page.$eval('#log .dialog.approval', (n) => ({
    command: n.querySelector('.approval-command')?.textContent,
    reason: n.querySelector('.approval-reason')?.textContent,
    risk: n.querySelector('.approval-risk')?.textContent,
    high: n.querySelector('.approval-risk')?.classList.contains('risk-high'),
  }));
  assert.match(facts.command, /approved\.txt/);
  assert.equal(facts.reason, '写入测试文件');
  assert.match(facts.risk, /危险/);
  assert.equal(facts.high, true);

  const notice = await waitFrame({ received: frames.received.slice(before) }, 'received',
                                 (f) => f.type === 'approval_required', 'approval notice');
  assert.equal(typeof notice.interrupt_seq, 'number');
  const sentBefore = frames.sent.length;
  await page.click('#log .dialog.approval:not(.closed) button[data-decision="1"]');
  const answer = await waitFrame({ sent: frames.sent.slice(sentBefore) }, 'sent',
                                 (f) => f.type === 'approval', 'approval answer');
  assert.deepEqual(answer, { type: 'approval', decision: 1, interrupt_seq: notice.interrupt_seq, session_id: chatSession });

  seen = await until(page, (t) => t.lines.includes('处理完成'), 'the end of the turn');
  assert.equal(seen.toolCalls.length, 1);
  assert.equal(seen.results.length, 1);
  assert.match(seen.results[0], /"stdout": "已写入\\n"/);
  assert.equal(seen.text, TEXT + '命令已执行完毕。');
  assert.equal(seen.openDialogs, 0);
  assert.equal(fs.readFileSync(path.join(appDir, 'approved.txt'), 'utf8').trim(), '已写入');
  // What the stream sends after the end starts no turn: the composer is
  // free once the page has handled it.
  await waitFrame(frames, 'received', (f) => f.type === 'artifacts_updated' && f.session_id === chatSession,
                  'artifacts_updated');
  await page.waitForFunction((sid) => window.__handledFrames.some((f) => f.type === 'artifacts_updated' && f.session_id === sid),
                             { timeout: WAIT }, chatSession);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('send').disabled,
                                              document.getElementById('cancel').disabled]), [false, true]);
  assert.deepEqual(errors, []);

  const shot = path.join(OUT, 'chat.png');
  await page.screenshot({ path: shot });
  const colours = Number(execFileSync('identify', ['-format', '%k', shot]).toString().trim());
  assert.ok(colours > 16, `screenshot has ${colours} colours`);
  await page.close();
});

test('hostile model text runs nothing', async () => {
  const { page, errors } = await openPage();
  await page.click('#new-chat');
  // The harness's model says back what it was sent.
  const evil = '<img src=x onerror="document.title=1"><b>粗</b> <script>document.title=2</script> ' +
      '[点我](javascript:document.title=3) ![图](javascript:document.title=4) <a href="javascript:document.title=5">链</a>';
  await page.type('#message', evil);
  await page.click('#send');
  const seen = await until(page, (t) => t.lines.includes('处理完成'), 'the reply');
  // Raw markup is shown as its text.
  assert.ok(seen.text.startsWith('收到：<img src=x onerror="document.title=1"><b>粗</b> <script>'), seen.text);
  assert.deepEqual(seen.users, [evil]);
  const markup = await page.evaluate(() => ({
    title: document.title,
    nodes: document.querySelectorAll('#log img, #log b, #log script, #log iframe').length,
    scriptLinks: [...document.querySelectorAll('#log a')].filter((a) => !/^https?:/.test(a.getAttribute('href') || '')).length,
    handlers: [...document.querySelectorAll('#log *')].filter((n) => [...n.attributes].some((a) => /^on/i.test(a.name))).length,
  }));
  assert.deepEqual(markup, { title: 'Molvane', nodes: 0, scriptLinks: 0, handlers: 0 });
  assert.deepEqual(errors, []);
  await page.close();
});

// What a stop's cards show: every character that renders as nothing or
// hides the text around it comes out as \u{XXXX}; the answer keeps the
// option as the model wrote it.
test('approval and question cards show hidden characters escaped', async () => {
  const { page, errors } = await openPage();
  const cases = [
    ['no-break space', '\u00a0', '\\u{00A0}'],
    ['ideographic space', '\u3000', '\\u{3000}'],
    ['en quad', '\u2000', '\\u{2000}'],
    ['narrow no-break space', '\u202f', '\\u{202F}'],
    ['soft hyphen (Cf)', '\u00ad', '\\u{00AD}'],
    ['word joiner (Cf)', '\u2060', '\\u{2060}'],
    ['Arabic number sign (Cf)', '\u0600', '\\u{0600}'],
    ['interlinear anchor (Cf)', '\ufff9', '\\u{FFF9}'],
    ['tag space', '\u{E0020}', '\\u{E0020}'],
    ['tag letter', '\u{E0061}', '\\u{E0061}'],
    ['cancel tag', '\u{E007F}', '\\u{E007F}'],
    ['Hangul filler', '\u3164', '\\u{3164}'],
    ['half-width Hangul filler', '\uffa0', '\\u{FFA0}'],
    ['Hangul choseong filler', '\u115f', '\\u{115F}'],
    ['Hangul jungseong filler', '\u1160', '\\u{1160}'],
    ['braille blank', '\u2800', '\\u{2800}'],
    ['zero width space', '\u200b', '\\u{200B}'],
    ['right-to-left override', '\u202e', '\\u{202E}'],
    ['line separator', '\u2028', '\\u{2028}'],
    ['escape control', '\u001b', '\\u{001B}'],
    ['plain space stays', ' ', ' '],
    ['visible text stays', '中文é', '中文é'],
  ];
  const shown = await page.evaluate(async (cases) => {
    const { Transcript } = await import('/js/transcript.js');
    const answers = [];
    const t = new Transcript(document.createElement('div'), (f) => answers.push(f));
    return cases.map(([, ch], i) => {
      const approval = t.approval({ interrupt_seq: 1000 + 2 * i,
        message: `危险命令需要审批\n  命令: rm -rf a${ch}b\n  原因: r${ch}s\n  风险等级: 危险\n  风险描述: d${ch}e\n  风险详情: x` });
      const plain = t.approval({ interrupt_seq: 1001 + 2 * i, message: `写入文件 a${ch}b` });
      const ask = t.ask({ interrupt_seq: 5000 + i, question: `选${ch}哪个`, options: [`甲${ch}`] });
      ask.actions.querySelector('button').click();
      return {
        command: approval.node.querySelector('.approval-command').textContent,
        reason: approval.node.querySelector('.approval-reason').textContent,
        plain: plain.node.querySelector('.dialog-text').textContent,
        question: ask.node.querySelector('.dialog-text').textContent,
        option: ask.actions.querySelector('button').textContent,
        answered: answers[answers.length - 1].ask_selected[0],
      };
    });
  }, cases);
  cases.forEach(([name, ch, want], i) => {
    assert.deepEqual(shown[i], {
      command: `rm -rf a${want}b`, reason: `r${want}s`, plain: `写入文件 a${want}b`,
      question: `选${want}哪个`, option: `甲${want}`, answered: `甲${ch}`,
    }, name);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a message sent while the socket still connects goes once it opens', async () => {
  // The page's socket shows as connecting, and opens, only when the test
  // says so; __openWaits counts what waits for it to open.
  const { page, frames, errors } = await openPage(() => {
    const Real = window.WebSocket;
    let release;
    const gate = new Promise((r) => { release = r; });
    window.__openSocket = () => release();
    window.__openWaits = 0;
    window.WebSocket = class extends Real {
      constructor(...args) {
        super(...args);
        this.held = true;
        gate.then(() => { this.held = false; });
      }
      get readyState() { return this.held ? Real.CONNECTING : super.readyState; }
      addEventListener(type, fn, options) {
        if (type !== 'open') return super.addEventListener(type, fn, options);
        window.__openWaits++;
        // Told once, when both the test and the socket let it.
        let told = false;
        const tell = (e) => { if (!told) { told = true; fn.call(this, e); } };
        super.addEventListener('open', (e) => gate.then(() => tell(e)), options);
        gate.then(() => { if (super.readyState === Real.OPEN) tell(new Event('open')); });
      }
    };
  });
  await page.click('#new-chat');
  await page.type('#message', '连接中发送');
  await page.click('#send');
  // The page's own open handler, then the message waiting for it (or a
  // line saying it could not go).
  await page.waitForFunction(() => window.__openWaits >= 2 || document.querySelector('#log .line'), { timeout: WAIT });
  assert.deepEqual(frames.sent.filter((f) => f && f.type === 'chat'), []);
  assert.deepEqual((await transcript(page)).lines, []);
  await page.evaluate(() => window.__openSocket());
  const chat = await waitFrame(frames, 'sent', (f) => f.type === 'chat', 'chat');
  assert.equal(chat.message, '连接中发送');
  const seen = await until(page, (t) => t.lines.includes('处理完成'), 'the reply');
  assert.equal(seen.text, '收到：连接中发送');
  assert.deepEqual(seen.users, ['连接中发送']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('attachments: an image and a text file go with the message; big and binary files are refused', async () => {
  const { page, frames, errors } = await openPage();
  await page.click('#new-chat');
  const png = path.join(OUT, 'attach.png');
  execFileSync('convert', ['-size', '4x3', 'xc:blue', png]);
  await (await page.$('#attach-input')).uploadFile(png);
  await page.waitForSelector('#attachments .chip', { timeout: WAIT });
  // Dropped on the composer: a text file, one to take back, and three that
  // are refused (over the text limit, not text, over the image limit).
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['第一行\n第二行\n'], 'notes.txt', { type: 'text/plain' }));
    dt.items.add(new File(['# 草稿'], 'draft.md', { type: 'text/markdown' }));
    dt.items.add(new File(['x'.repeat(256 * 1024 + 1)], 'big.txt', { type: 'text/plain' }));
    dt.items.add(new File([new Uint8Array([0x41, 0, 0x42])], 'data.bin', { type: 'application/octet-stream' }));
    dt.items.add(new File([new Uint8Array(5 * 1024 * 1024 + 1)], 'huge.png', { type: 'image/png' }));
    document.getElementById('composer').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  const chips = () => page.$$eval('#attachments .chip', (ns) => ns.map((n) => n.firstChild.textContent));
  await page.waitForFunction(() => document.querySelectorAll('#attachments .chip').length === 3, { timeout: WAIT });
  assert.deepEqual(await chips(), ['图片 · attach.png', '文件 · notes.txt', '文件 · draft.md']);
  assert.deepEqual((await transcript(page)).lines, [
    '「big.txt」太大（上限 256 KB）', '「data.bin」不是文本文件，无法附加', '「huge.png」太大（上限 5 MB）']);
  await page.click('#attachments .chip:nth-child(3) button');
  assert.deepEqual(await chips(), ['图片 · attach.png', '文件 · notes.txt']);

  await page.type('#message', '请看附件');
  await page.click('#send');
  const chat = await waitFrame(frames, 'sent', (f) => f.type === 'chat' && f.message === '请看附件', 'chat');
  // The files' texts follow the user's words in the one text part; the
  // image is a part of its own.
  const said = '请看附件\n\n附件「notes.txt」：\n\n第一行\n第二行\n';
  const image = { type: 'image_base64', base64_data: fs.readFileSync(png).toString('base64'), mime_type: 'image/png' };
  assert.deepEqual(chat.contents, [{ type: 'text', text: said }, image]);
  // The model got the image as an image and the file as text.
  const seen = await until(page, (t) => t.lines.includes('处理完成'), 'the reply');
  assert.equal(seen.text, '收到：请看附件（text[notes.txt]、image/png）');
  assert.equal(await page.$eval('#log .msg.user .msg-files', (n) => n.textContent), '附件：attach.png、notes.txt');
  assert.equal(await page.$eval('#attachments', (n) => n.hidden), true);
  // The saved history holds the words with the file and the image, the
  // session is named by the words, and a reload shows them as sent.
  const res = await backendFetch(`${base}/api/vantrel/sessions/${chat.session_id}`);
  const user = (await res.json()).data.messages.find((m) => m.agent_name === '用户');
  assert.deepEqual(user.events.filter((e) => e.type === 'text').map((e) => e.content), [said]);
  assert.deepEqual(user.contents.map(({ type, base64_data, mime_type }) => ({ type, base64_data, mime_type })), [image]);
  assert.equal((await sessions()).find((s) => s.session_id === chat.session_id).title, '请看附件');
  await page.reload({ waitUntil: 'load' });
  // The history is drawn once the session is read (and again when its
  // stream tells the turn is over): read what shows once it is whole.
  const wanted = ['请看附件', '附件：notes.txt、图片'];
  let shown = null;
  for (const end = Date.now() + WAIT; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    shown = await page.evaluate(() => ['#log .msg.user .text', '#log .msg.user .msg-files']
      .map((sel) => document.querySelector(sel)?.textContent ?? null));
    if (JSON.stringify(shown) === JSON.stringify(wanted)) break;
  }
  assert.deepEqual(shown, wanted);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a failed turn ends as an error that says what to check', async () => {
  const { page, errors } = await openPage();
  await page.click('#new-chat');
  await page.type('#message', '制造一次故障');
  await page.click('#send');
  await page.waitForSelector('#log .turn-error', { timeout: WAIT });
  await page.waitForFunction(() => document.getElementById('cancel').disabled &&
                             /default/.test(document.querySelector('#log .turn-error-hint').textContent), { timeout: WAIT });
  const shown = await page.$eval('#log .turn-error', (n) => ({
    text: n.querySelector('.turn-error-text').textContent,
    hint: n.querySelector('.turn-error-hint').textContent,
    colour: getComputedStyle(n).color,
  }));
  assert.match(shown.text, /401|api key revoked/);
  assert.match(shown.hint, /gpt-test/);
  assert.match(shown.hint, /API Key \/ 接口地址/);
  assert.equal(shown.colour, 'rgb(209, 36, 47)');
  let seen = await transcript(page);
  assert.ok(!seen.lines.includes('处理完成'), JSON.stringify(seen.lines));
  assert.equal(await page.$$eval('#log .turn-error', (ns) => ns.length), 1);
  // One card per failed turn, also when a single agent's run reports the
  // error before the turn does.
  await pick(page, '#agent', 'coder');
  await page.type('#message', '再制造一次故障');
  await page.click('#send');
  await page.waitForFunction(() => document.querySelectorAll('#log .msg.user').length === 2 &&
                             document.getElementById('cancel').disabled, { timeout: WAIT });
  assert.equal(await page.$$eval('#log .turn-error', (ns) => ns.length), 2);
  seen = await transcript(page);
  assert.ok(!seen.lines.includes('处理完成'), JSON.stringify(seen.lines));
  assert.deepEqual(errors, []);
  await page.close();
});

// The backend's English notices on the socket show as Chinese lines; the
// frames keep their texts.
test('the socket\'s English notices show as Chinese lines', async () => {
  const { page, frames, errors } = await openPage(() => {
    const Real = window.WebSocket;
    window.WebSocket = class extends Real {
      constructor(...args) {
        super(...args);
        window.__socket = this;
      }
    };
  });
  await page.click('#new-chat');
  await page.type('#message', '说一句');
  await page.click('#send');
  await until(page, (t) => t.lines.includes('处理完成'), 'the reply');
  const sid = (await waitFrame(frames, 'sent', (f) => f.type === 'chat', 'chat')).session_id;
  await page.evaluate((id) => {
    window.__socket.send(JSON.stringify({ type: 'approval', session_id: id, decision: 1 }));
    window.__socket.send(JSON.stringify({ type: 'no such type' }));
  }, sid);
  const seen = await until(page, (t) => t.lines.includes('未知的消息类型'), 'the notices');
  assert.ok(seen.lines.includes('没有待审批的请求（可能已处理或已结束）'), JSON.stringify(seen.lines));
  assert.ok(!seen.lines.some((l) => /[a-z]{4,}/.test(l)), JSON.stringify(seen.lines));
  const texts = frames.received.filter((f) => f && f.type === 'error').map((f) => f.error);
  assert.deepEqual(texts, ['no pending approval request', 'unknown message type']);
  assert.deepEqual(errors, []);
  await page.close();
});

// A model stream cut mid-answer is asked for again: the page shows the
// answer alone as soon as the retry begins, without a reload, for a single
// agent and for the team.
test('a cut answer that is retried leaves only the answer', async () => {
  const { page, frames, errors } = await openPage();
  for (const agent of ['coder', '']) {
    await page.click('#new-chat');
    if (!agent) await pick(page, '#mode', 'team');
    await pick(page, '#agent', agent);
    const ask = '回答时中断一次' + (agent || '团队');
    await page.type('#message', ask);
    await page.click('#send');
    const seen = await until(page, (t) => t.lines.includes('处理完成') && !t.running, 'the end of the turn');
    assert.equal(seen.text, '完整的回答', JSON.stringify(seen));
    assert.deepEqual(seen.users, [ask]);
    // The cut try was shown as it came, then taken back.
    const sid = frames.sent.find((f) => f && f.type === 'chat' && f.message === ask).session_id;
    const ofTurn = frames.received.filter((f) => f && f.session_id === sid);
    const cutAt = ofTurn.findIndex((f) => f.type === 'stream_chunk' && f.content === '半截的');
    const retry = ofTurn.findIndex((f) => f.type === 'action' && f.action_type === 'retry');
    assert.ok(cutAt >= 0 && retry > cutAt, JSON.stringify(ofTurn.map((f) => f.type)));
    assert.equal(await page.$$eval('#log .msg.agent', (ns) => ns.length), 1);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('sessions: rename, open with its history, delete', async () => {
  assert.ok(chatSession, 'the chat test made a session');
  const { page, errors } = await openPage();
  await page.click('#nav [data-view="sessions"]');
  const row = `#session-list .session[data-id="${chatSession}"]`;
  await page.waitForSelector(row, { timeout: WAIT });
  assert.equal(await page.$eval(`${row} .session-name`, (n) => n.textContent), ASK);

  await page.click(`${row} .rename`);
  await page.$eval(`${row} .rename-input`, (n) => { n.value = ''; });
  await page.type(`${row} .rename-input`, '改名后的会话');
  await page.click(`${row} .rename-form button[type="submit"]`);
  await page.waitForFunction((sel) => document.querySelector(sel + ' .session-name')?.textContent === '改名后的会话',
                             { timeout: WAIT }, row);
  assert.equal((await sessions()).find((s) => s.session_id === chatSession).title, '改名后的会话');

  await page.click(`${row} .open`);
  await page.waitForFunction(() => !document.querySelector('[data-view="chat"].view-holder').hidden, { timeout: WAIT });
  // A turn that ended moments ago is still listed: the page shows it by
  // replaying its events, one socket frame at a time, so the history is
  // whole only once the turn shows as over.
  const shown = await until(page, (t) => t.results.length === 1 && !t.running, 'the opened history');
  assert.deepEqual(shown.users, [ASK]);
  assert.equal(shown.reasoning, REASONING);
  assert.equal(shown.text, TEXT + '命令已执行完毕。');
  assert.match(shown.results[0], /已写入/);
  assert.equal(shown.openDialogs, 0);
  await page.waitForFunction(() => document.getElementById('session-title').textContent === '改名后的会话',
                             { timeout: WAIT });

  await page.click('#nav [data-view="sessions"]');
  await page.waitForSelector(row, { timeout: WAIT });
  // Esc leaves the rename box, the title as it was.
  await page.click(`${row} .rename`);
  await page.type(`${row} .rename-input`, '不要');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.$eval(row, (n) => [Boolean(n.querySelector('form')), n.querySelector('.session-name').hidden]),
                   [false, false]);
  const side = `#side-sessions li[data-id="${chatSession}"]`;
  assert.ok(await page.$(side), 'the chat lists the session beside it');
  await page.click(`${row} .delete`);
  await page.click(`${row} .delete`);  // the second click confirms
  await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: WAIT }, row);
  assert.equal((await sessions()).some((s) => s.session_id === chatSession), false);
  // The chat no longer shows the deleted session, nor lists it, and a new
  // message goes to a new session.
  assert.equal(await page.$(side), null);
  const after = await transcript(page);
  assert.deepEqual(after.users, []);
  await page.click('#nav [data-view="chat"]');
  assert.notEqual(await page.evaluate(() => sessionStorage.getItem('vantrel.session')), chatSession);
  await page.type('#message', '删除之后');
  await page.click('#send');
  await until(page, (t) => t.lines.includes('处理完成'), 'the reply after the delete');
  const now = await sessions();
  assert.equal(now.some((s) => s.session_id === chatSession), false);
  assert.ok(now.some((s) => s.title === '删除之后'));
  await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: WAIT }, side);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a question of the team is answered with its stop number', async () => {
  const { page, frames, errors } = await openPage();
  await page.click('#new-chat');
  await pick(page, '#mode', 'team');
  await pick(page, '#agent', '');
  await page.type('#message', '请提问');
  await page.click('#send');
  await page.waitForSelector('#log .dialog.ask:not(.closed)', { timeout: WAIT });
  const notice = await waitFrame(frames, 'received', (f) => f.type === 'ask_questions', 'ask notice');
  assert.equal(await page.$eval('#log .dialog.ask .dialog-text', (n) => n.textContent), '选哪一个方案？');
  const labels = await page.$$eval('#log .dialog.ask .dialog-actions button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(labels, ['甲方案', '乙方案', '提交']);
  await page.click('#log .dialog.ask .dialog-actions button:nth-child(2)');
  const answer = await waitFrame(frames, 'sent', (f) => f.type === 'ask_response', 'ask answer');
  assert.deepEqual(answer, { type: 'ask_response', ask_selected: ['乙方案'], interrupt_seq: notice.interrupt_seq,
                             session_id: notice.session_id });
  const seen = await until(page, (t) => t.lines.includes('处理完成'), 'the end of the turn');
  assert.match(seen.results.join(''), /乙方案/);
  assert.equal(seen.text, '已收到回答。');
  assert.deepEqual(errors, []);
  await page.close();
});

test('leaving a running turn and coming back shows each event once', async () => {
  const { page, frames, errors } = await openPage();
  await page.click('#new-chat');
  await pick(page, '#agent', 'coder');
  await page.type('#message', '再执行一次');
  // The model stops after the second piece of text until the page has left.
  await hold(harness, 8);
  await page.click('#send');
  const chat = await waitFrame(frames, 'sent', (f) => f.type === 'chat' && f.message === '再执行一次', 'chat');
  await until(page, (t) => t.text.includes('片段2'), 'streamed text');
  await page.click('#new-chat');
  assert.deepEqual((await transcript(page)).users, []);
  // The turn goes on meanwhile, up to its approval.
  go(harness);
  await page.waitForFunction((sid) => window.__handledFrames.some((f) => f.type === 'approval_required' && f.session_id === sid),
                             { timeout: WAIT }, chat.session_id);
  await page.click('#nav [data-view="sessions"]');
  const row = `#session-list .session[data-id="${chat.session_id}"]`;
  await page.waitForSelector(row, { timeout: WAIT });
  await page.click(`${row} .open`);
  const seen = await until(page, (t) => t.openDialogs === 1 && t.text === TEXT, 'the approval dialog');
  assert.equal(seen.reasoning, REASONING);
  assert.deepEqual(seen.users, ['再执行一次']);
  assert.equal(seen.toolCalls.length, 1);
  await page.click('#log .dialog.approval:not(.closed) button[data-decision="1"]');
  const done = await until(page, (t) => t.lines.includes('处理完成'), 'the end of the turn');
  assert.equal(done.text, TEXT + '命令已执行完毕。');
  assert.equal(done.results.length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('settings: a model saved with its key untouched keeps the key', async () => {
  const { page, errors } = await openPage();
  const stored = (await (await backendFetch(base + '/api/vantrel/config')).json()).data.models.length;
  await page.click('#nav [data-view="settings"]');
  const card = '#model-list .model-card[open]';
  await page.waitForSelector(card, { timeout: WAIT });
  // The page only ever holds the mask.
  const key = await page.$eval(`${card} input[name="api_key"]`, (n) => n.value);
  assert.equal(key, '****************-key');
  await page.$eval(`${card} input[name="timeout"]`, (n) => { n.value = ''; });
  await page.type(`${card} input[name="timeout"]`, '120');
  const saved = await watchFor(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('已保存')));
  await page.click('#models-form button[type="submit"]');
  await saved('the saved toast');
  const cfg = (await (await backendFetch(base + '/api/vantrel/config')).json()).data;
  assert.equal(cfg.models.length, stored);
  assert.equal(cfg.models[0].name, 'default');
  assert.equal(cfg.models[0].timeout, 120);
  assert.equal(cfg.models[0].api_key, key);
  assert.equal(cfg.models[0].has_api_key, true);
  assert.equal('original_name' in cfg.models[0], false);

  // The model service takes only the real key: a turn still gets its reply.
  await page.click('#nav [data-view="chat"]');
  await page.click('#new-chat');
  await page.type('#message', '你好');
  await page.click('#send');
  const seen = await until(page, (t) => t.lines.includes('处理完成') || t.lines.some((l) => /401|key/.test(l)),
                           'the reply');
  assert.equal(seen.text, '收到：你好');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the side bar gives each view a line', async () => {
  const { page, errors } = await openPage();
  // 数据模板, Wiki and 渠道 each stand on a line of their own.
  const tops = await page.$$eval('#nav-more .nav-item', (bs) => bs.map((b) => [b.textContent, Math.round(b.getBoundingClientRect().top)]));
  assert.deepEqual(tops.map(([t]) => t), ['数据模板', 'Wiki', '渠道']);
  assert.ok(tops[0][1] < tops[1][1] && tops[1][1] < tops[2][1], JSON.stringify(tops));
  assert.deepEqual(errors, []);
  await page.close();
});

// Clicks a copy button; the clipboard holds the text once the button says so.
async function copy(page, selector) {
  const copied = await watchFor(page, (sel) => document.querySelector(sel)?.textContent === '已复制', selector);
  await page.click(selector);
  await copied('the copied label of ' + selector);
}

test('files: drop and upload, preview, share a link that opens, revoke', async () => {
  const { page, errors } = await openPage();
  await page.click('#nav [data-view="files"]');
  await page.waitForSelector('#file-list', { timeout: WAIT });
  // A Markdown note dropped on the list, an image through the button.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['# 笔记\n\n- 一\n- 二\n'], 'note.md', { type: 'text/markdown' }));
    document.getElementById('file-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  const png = path.join(OUT, 'dot.png');
  execFileSync('convert', ['-size', '3x2', 'xc:red', png]);
  const input = await page.$('#upload-input');
  await input.uploadFile(png);
  await page.waitForSelector('#file-list .file-row[data-path="note.md"]', { timeout: WAIT });
  await page.waitForSelector('#file-list .file-row[data-path="dot.png"]', { timeout: WAIT });
  assert.equal(fs.readFileSync(path.join(appDir, 'workspace', 'note.md'), 'utf8').startsWith('# 笔记'), true);
  // A new folder, listed and made in the workspace.
  await page.type('#new-folder-name', '归档');
  await page.click('#new-folder');
  await page.waitForSelector('#file-list .file-row[data-path="归档"]', { timeout: WAIT });
  assert.ok(fs.statSync(path.join(appDir, 'workspace', '归档')).isDirectory());

  await page.click('#file-list .file-row[data-path="note.md"] .file-name');
  await page.waitForSelector('#file-preview .preview-markdown h1', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('#file-preview li', (ns) => ns.map((n) => n.textContent)), ['一', '二']);
  await page.click('#file-list .file-row[data-path="dot.png"] .file-name');
  await page.waitForFunction(() => document.querySelector('#file-preview img')?.naturalWidth === 3, { timeout: WAIT });

  await page.click('#file-list .file-row[data-path="note.md"] .share');
  await page.select('#share-expiry', '3600');
  await page.click('#share-create');
  await page.waitForSelector('#share-panel .share-url', { timeout: WAIT });
  // The link as the user copies it, opened in a second page: this backend
  // serves no /p/ page, so it is the link's own render address.
  await page.bringToFront();
  await copy(page, '#share-panel .share-result .copy');
  const url = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(url, await page.$eval('#share-panel .share-url', (a) => a.href));
  const id = url.match(/^http:\/\/127\.0\.0\.1:\d+\/api\/vantrel\/preview\/([0-9a-f]{32})\/render\/$/)?.[1];
  assert.ok(id, url);
  await page.waitForSelector(`#share-links .link-row[data-id="${id}"]`, { timeout: WAIT });
  const links = (await (await backendFetch(base + '/api/vantrel/preview')).json()).data;
  assert.equal(links.find((l) => l.id === id).file_path, 'note.md');
  assert.ok(links.find((l) => l.id === id).expires_at > Date.now() / 1000 + 3000);
  const opened = async (link) => {
    const second = await newPage(browser);
    const res = await second.goto(link, { waitUntil: 'load' });
    const shown = { status: res.status(), text: await second.evaluate(() => document.body.innerText),
                    image: await second.evaluate(() => document.querySelector('img')?.naturalWidth ?? null) };
    await second.close();
    return shown;
  };
  let got = await opened(url);
  assert.equal(got.status, 200);
  assert.match(got.text, /^# 笔记/);
  // The list copies the same link.
  await copy(page, `#share-links .link-row[data-id="${id}"] .copy`);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

  // A protected link: the plain one asks for the password, the one copied
  // with it opens.
  await page.click('#file-list .file-row[data-path="dot.png"] .share');
  await page.type('#share-password', 'pw-7');
  await page.click('#share-create');
  await page.waitForSelector('#share-panel .share-url', { timeout: WAIT });
  const copies = await page.$$eval('#share-panel .share-result .copy', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(copies, ['复制链接', '复制带密码的链接']);
  const plain = await page.$eval('#share-panel .share-url', (a) => a.href);
  await copy(page, '#share-panel .share-result .copy:nth-of-type(2)');
  const withPassword = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(withPassword, plain + '?password=pw-7');
  got = await opened(plain);
  assert.equal(got.status, 401);
  assert.match(got.text, /需要输入访问密码/);
  got = await opened(withPassword);
  assert.deepEqual([got.status, got.image], [200, 3]);
  const protectedId = plain.split('/preview/')[1].split('/')[0];
  // Revoking asks once more, as a delete does.
  await page.click(`#share-links .link-row[data-id="${protectedId}"] .revoke`);
  assert.equal(await page.$eval(`#share-links .link-row[data-id="${protectedId}"] .revoke`, (b) => b.textContent), '确认撤销');
  assert.ok((await (await backendFetch(base + '/api/vantrel/preview')).json()).data.some((l) => l.id === protectedId));
  await page.click(`#share-links .link-row[data-id="${protectedId}"] .revoke`);
  await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: WAIT }, `#share-links .link-row[data-id="${protectedId}"]`);

  await page.click(`#share-links .link-row[data-id="${id}"] .revoke`);
  await page.click(`#share-links .link-row[data-id="${id}"] .revoke`);
  await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: WAIT }, `#share-links .link-row[data-id="${id}"]`);
  assert.equal((await backendFetch(url)).status, 404);

  await page.click('#file-list .file-row[data-path="dot.png"] .delete');
  await page.click('#file-list .file-row[data-path="dot.png"] .delete');
  await page.waitForFunction(() => !document.querySelector('#file-list .file-row[data-path="dot.png"]'), { timeout: WAIT });
  assert.equal(fs.existsSync(path.join(appDir, 'workspace', 'dot.png')), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a share link opened from the desktop panel asks for its password and shows the Markdown', async () => {
  const { page, errors } = await openPage();
  fs.writeFileSync(path.join(appDir, 'workspace', 'shared.md'), '# 共享笔记\n\n| 项 | 金额 |\n|:--|--:|\n| 房租 | 3000 |\n');
  await page.click('#nav [data-view="files"]');
  await page.waitForSelector('#file-list .file-row[data-path="shared.md"]', { timeout: WAIT });
  await page.click('#file-list .file-row[data-path="shared.md"] .share');
  // The panel says who can open the link: in a browser, whoever reaches the
  // server (the desktop window's wording is the settings suite's).
  assert.match(await page.$eval('#share-panel', (n) => n.textContent), /能访问这个地址的人都能打开/);
  await page.type('#share-password', 'pw-share');
  await page.click('#share-create');
  await page.waitForSelector('#share-panel .share-url', { timeout: WAIT });
  // Opened from the panel, the link shows in this page: the password first.
  const pages = (await browser.pages()).length;
  await page.click('#share-panel .share-url');
  await page.waitForSelector('#file-preview:not([hidden]) #share-view-password', { timeout: WAIT });
  assert.equal((await browser.pages()).length, pages);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'share-view-password');
  await page.type('#share-view-password', 'wrong');
  await page.click('#share-view-form button[type="submit"]');
  await page.waitForSelector('#share-view-error:not([hidden])', { timeout: WAIT });
  assert.match(await page.$eval('#share-view-error', (n) => n.textContent), /^无法查看：密码错误/);
  await page.$eval('#share-view-password', (n) => { n.value = ''; });
  await page.type('#share-view-password', 'pw-share');
  await page.click('#share-view-form button[type="submit"]');
  await page.waitForSelector('#file-preview .preview-markdown h1', { timeout: WAIT });
  assert.deepEqual(await page.$eval('#file-preview', (n) => ({
    title: n.querySelector('.preview-title').textContent,
    h1: n.querySelector('.preview-markdown h1').textContent,
    align: [...n.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => getComputedStyle(c).textAlign)),
  })), { title: '分享：shared.md', h1: '共享笔记', align: [['left', 'right'], ['left', 'right']] });

  // Esc closes the preview, then the share panel.
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('file-preview').hidden, document.getElementById('share-panel').hidden]),
                   [true, false]);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#share-panel', (n) => n.hidden), true);

  // The list opens it the same way; once revoked, the page says so.
  const id = (await (await backendFetch(base + '/api/vantrel/preview')).json()).data.find((l) => l.file_path === 'shared.md').id;
  const listed = `#share-links .link-row[data-id="${id}"]`;
  await page.waitForSelector(listed, { timeout: WAIT });
  await page.click(`${listed} .share-open`);
  await page.waitForSelector('#file-preview:not([hidden]) #share-view-password', { timeout: WAIT });
  await backendFetch(base + '/api/vantrel/preview/' + id, { method: 'DELETE' });
  await page.type('#share-view-password', 'pw-share');
  await page.click('#share-view-form button[type="submit"]');
  await page.waitForSelector('#share-view-error:not([hidden])', { timeout: WAIT });
  assert.match(await page.$eval('#share-view-error', (n) => n.textContent), /^无法查看：链接不存在或已失效$/);
  // The wrong password and the revoked link are the page's logged failures.
  assert.deepEqual(errors.filter((e) => !/status of (403|404)/.test(e)), []);
  await page.close();
});

test('files: a folder opened while the list before it is still read shows its own files', async () => {
  const folder = path.join(appDir, 'workspace', '慢读');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'inner.txt'), 'x');
  // Reads of the top folder can be held; a release resolves once the page
  // has had the held replies and run what they started.
  const { page, errors } = await openPage(() => {
    const real = window.fetch.bind(window);
    let hold = false;
    const held = [];
    window.__holdTop = () => { hold = true; };
    window.__heldTop = () => held.length;
    window.__releaseTop = () => Promise.all(held.splice(0).map((go) => go()));
    window.fetch = (input, init) => {
      if (!hold || !/\/api\/vantrel\/files\?path=$/.test(String(input))) return real(input, init);
      return new Promise((resolve, reject) => held.push(() => real(input, init).then((res) => {
        const json = res.json.bind(res);
        const done = new Promise((d) => {
          res.json = () => { const p = json(); p.finally(() => setTimeout(d, 0)); return p; };
        });
        resolve(res);
        return done;
      }, reject)));
    };
  });
  await page.click('#nav [data-view="files"]');
  await page.waitForSelector('#file-list .file-row[data-path="慢读"]', { timeout: WAIT });
  // Shown again, the view reads the top folder again; the folder is opened
  // before that read answers.
  await page.evaluate(() => window.__holdTop());
  await page.click('#nav [data-view="chat"]');
  await page.click('#nav [data-view="files"]');
  await page.waitForFunction(() => window.__heldTop() === 1, { timeout: WAIT });
  await page.click('#file-list .file-row[data-path="慢读"] .file-name');
  await page.waitForSelector('#file-list .file-row[data-path="慢读/inner.txt"]', { timeout: WAIT });
  await page.evaluate(() => window.__releaseTop());
  assert.deepEqual(await page.$$eval('#file-list .file-row', (rs) => rs.map((r) => r.dataset.path)), ['慢读/inner.txt']);
  assert.deepEqual(errors, []);
  await page.close();
  fs.rmSync(folder, { recursive: true });
});

test('schedules and memories list what the API holds', async () => {
  const made = await (await backendFetch(base + '/api/vantrel/schedules', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ task: '每天早上汇总邮件', cron_expr: '0 9 * * *' }) })).json();
  assert.equal(made.code, 0, JSON.stringify(made));
  const { page, errors } = await openPage();
  await page.click('#nav [data-view="schedules"]');
  await page.waitForSelector('#schedule-table .schedule-row', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('#schedule-table .schedule-row td', (ns) => ns.slice(0, 2).map((n) => n.textContent)),
                   ['每天早上汇总邮件', '0 9 * * *']);
  // Cancelled, it leaves the list of tasks still to run.
  const row = `#schedule-table .schedule-row[data-id="${made.data.task.id}"]`;
  await page.click(`${row} button.danger`);
  await page.waitForSelector('#schedules-view-body .empty', { timeout: WAIT });
  const stored = (await (await backendFetch(base + '/api/vantrel/schedules')).json()).data.tasks;
  assert.deepEqual(stored.filter((t) => t.id === made.data.task.id), []);

  await page.click('#nav [data-view="memories"]');
  await page.waitForSelector('#memory-list .memory-row', { timeout: WAIT });
  const summaries = () => page.$$eval('#memory-list .memory-summary', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(await summaries(), ['用户偏好深色主题', '项目使用 CMake 构建']);
  await page.type('#memory-search', 'cmake');
  await page.waitForFunction(() => document.querySelectorAll('#memory-list .memory-row').length === 1, { timeout: WAIT });
  assert.deepEqual(await summaries(), ['项目使用 CMake 构建']);
  await page.click('#memory-list .memory-row button.danger');
  await page.waitForSelector('#memories-view-body .empty', { timeout: WAIT });
  const left = (await (await backendFetch(base + '/api/vantrel/memory')).json()).data || [];
  assert.deepEqual(left.map((m) => m.summary), ['用户偏好深色主题']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('schedules: a task that ran shows its result and each of its runs', async () => {
  // The harness's model refuses this one: its run fails, with a result.
  const task = '汇总故障报告';
  const made = await (await backendFetch(base + '/api/vantrel/schedules', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ task, execute_at: new Date(Date.now() + 2000).toISOString() }) })).json();
  assert.equal(made.code, 0, JSON.stringify(made));
  const id = made.data.task.id;
  // The scheduler runs it once it is due.
  const deadline = Date.now() + WAIT;
  let ran;
  for (;;) {
    const tasks = (await (await backendFetch(base + '/api/vantrel/schedules')).json()).data.tasks;
    ran = tasks.find((t) => t.id === id);
    if (ran && ran.result_path || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.ok(ran && ran.result_path, JSON.stringify(ran));

  const { page, errors } = await openPage();
  await page.click('#nav [data-view="schedules"]');
  const row = `#schedule-table .schedule-row[data-id="${id}"]`;
  await page.waitForSelector(`${row} .result`, { timeout: WAIT });
  await page.click(`${row} .result`);
  await page.waitForSelector('.schedule-detail:not([hidden]) .schedule-history li', { timeout: WAIT });
  const shown = () => page.$eval('.schedule-detail .schedule-result-text', (n) => n.textContent);
  assert.match(await shown(), new RegExp(`Task Result[\\s\\S]*${task}[\\s\\S]*execution error: .*api key revoked`));
  const runs = await page.$$eval('.schedule-detail .schedule-history li', (ns) => ns.map((n) => n.dataset.file));
  assert.equal(runs.length, 1);
  assert.match(runs[0], /^\d{8}_\d{6}\.md$/);
  // A run's own file, as the history holds it.
  await page.$eval('.schedule-detail .schedule-result-text', (n) => n.replaceChildren());
  await page.click('.schedule-detail .schedule-history li button');
  await page.waitForFunction((f) => document.querySelector('.schedule-detail .schedule-result-text').dataset.file === f,
                             { timeout: WAIT }, runs[0]);
  assert.match(await shown(), new RegExp(task));
  // The list drawn again (the view shown anew) keeps the result open.
  const table = await page.$('#schedule-table');
  await page.click('#nav [data-view="schedules"]');
  await page.waitForFunction((old) => document.querySelector('#schedule-table') !== old, { timeout: WAIT }, table);
  assert.equal(await page.$eval('.schedule-detail', (n) => n.hidden), false);
  assert.match(await shown(), new RegExp(task));
  assert.deepEqual(errors, []);
  await page.close();
});

test('skills: the installed ones with their files, the market; install and remove', async () => {
  const guide = '# 使用说明\n\n先整理，再归档。\n';
  fs.mkdirSync(path.join(appDir, 'skills', 'notes', 'references'), { recursive: true });
  fs.writeFileSync(path.join(appDir, 'skills', 'notes', 'references', 'guide.md'), guide);
  const { page, errors } = await openPage();
  const installed = async () => (await (await backendFetch(base + '/api/vantrel/skills')).json()).data.skills.map((s) => s.slug);
  const shown = () => page.$$eval('#skill-installed li', (ns) => ns.map((n) => [n.dataset.slug, n.querySelector('strong').textContent]));
  await page.click('#nav [data-view="skills"]');
  await page.waitForSelector('#skill-installed li', { timeout: WAIT });
  assert.deepEqual(await shown(), [['notes', '笔记整理']]);
  assert.match(await page.$eval('#skill-installed li', (n) => n.textContent), /v0\.2\.0 · 把零散笔记整理成文档/);

  // Its files, a folder at a time, and a file's text.
  const files = () => page.$$eval('#skill-files .skill-file-list li:not(.up) button', (ns) => ns.map((n) => n.textContent));
  await page.click('#skill-installed li[data-slug="notes"] .files');
  await page.waitForSelector('#skill-files li[data-path="references"]', { timeout: WAIT });
  assert.deepEqual(await files(), ['SKILL.md', 'references/']);
  await page.click('#skill-files li[data-path="references"] button');
  await page.waitForSelector('#skill-files li[data-path="references/guide.md"]', { timeout: WAIT });
  assert.deepEqual(await files(), ['guide.md']);
  await page.click('#skill-files li[data-path="references/guide.md"] button');
  await page.waitForSelector('#skill-files .skill-file-content:not([hidden])', { timeout: WAIT });
  assert.equal(await page.$eval('#skill-files .skill-file-content', (n) => n.textContent), guide);
  await page.click('#skill-files li.up button');
  await page.waitForSelector('#skill-files li[data-path="SKILL.md"]', { timeout: WAIT });

  // The market (the harness's, on loopback) answers the search.
  await page.type('#skill-search', '表格');
  await page.click('#skill-search-form button[type="submit"]');
  await page.waitForSelector('#skill-market-list li[data-slug="sheet-helper"] .install', { timeout: WAIT });
  assert.match(await page.$eval('#skill-market-list li', (n) => n.textContent), /表格助手.*v1\.0\.0 · orvik · 整理和汇总表格/);
  await page.click('#skill-market-list li[data-slug="sheet-helper"] .install');
  await page.waitForSelector('#skill-installed li[data-slug="sheet-helper"]', { timeout: WAIT });
  assert.deepEqual(await shown(), [['notes', '笔记整理'], ['sheet-helper', '表格助手']]);
  assert.deepEqual(await installed(), ['notes', 'sheet-helper']);
  assert.match(fs.readFileSync(path.join(appDir, 'skills', 'sheet-helper', 'SKILL.md'), 'utf8'), /name: 表格助手/);
  // The market's entry now says it is installed.
  await page.waitForSelector('#skill-market-list li[data-slug="sheet-helper"] .installed', { timeout: WAIT });

  // Removing asks once more.
  const remove = '#skill-installed li[data-slug="notes"] .remove';
  await page.click(remove);
  assert.equal(await page.$eval(remove, (n) => n.textContent), '确认卸载');
  assert.deepEqual(await installed(), ['notes', 'sheet-helper']);
  await page.click(remove);
  await page.waitForFunction(() => !document.querySelector('#skill-installed li[data-slug="notes"]'), { timeout: WAIT });
  assert.deepEqual(await installed(), ['sheet-helper']);
  assert.equal(fs.existsSync(path.join(appDir, 'skills', 'notes')), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('templates: create, open, bind, sync, delete; refusals are shown', async () => {
  const { page, errors } = await openPage();
  const rows = async () => (await (await backendFetch(base + '/api/vantrel/templates')).json()).data;
  await page.click('#nav [data-view="templates"]');
  await page.waitForSelector('#template-list .empty', { timeout: WAIT });

  await page.type('#template-new-name', '客户');
  await page.type('#template-new-desc', '客户台账');
  await page.type('#template-new-token', 'secret-app-token-4321');
  await page.click('#template-create button[type="submit"]');
  await page.waitForSelector('#template-table .template-row[data-name="客户"]', { timeout: WAIT });
  await page.waitForFunction(() => document.querySelector('#template-detail-name')?.textContent === '客户', { timeout: WAIT });
  // The token is shown masked; the template got its skill and its agent.
  const meta = await page.$eval('#template-detail-meta', (n) => n.textContent);
  assert.match(meta, /\*+4321/);
  assert.doesNotMatch(meta, /secret-app-token/);
  assert.match(await page.$eval('#template-skills', (n) => n.textContent), /template-客户/);
  await page.waitForSelector('#template-agents li[data-agent="template-客户"]', { timeout: WAIT });

  // An edit saves the description and keeps the stored token; a new token
  // replaces it.
  await page.$eval('#template-edit-desc', (n) => { n.value = ''; });
  await page.type('#template-edit-desc', '客户与联系人');
  await page.click('#template-edit button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#template-detail-desc')?.textContent === '客户与联系人',
                             { timeout: WAIT });
  assert.match(await page.$eval('#template-detail-meta', (n) => n.textContent), /\*+4321/);
  await page.type('#template-edit-token', 'another-token-9876');
  await page.click('#template-edit button[type="submit"]');
  await page.waitForFunction(() => /\*+9876/.test(document.querySelector('#template-detail-meta')?.textContent || ''),
                             { timeout: WAIT });
  const saved = (await (await backendFetch(base + '/api/vantrel/templates/' + encodeURIComponent('客户'))).json()).data;
  assert.equal(saved.description, '客户与联系人');

  // Binding an agent that does not exist says so.
  await page.type('#template-bind-name', 'ghost');
  await page.click('#template-bind button[type="submit"]');
  await page.waitForSelector('#template-detail .error', { timeout: WAIT });
  assert.match(await page.$eval('#template-detail .error', (n) => n.textContent), /agent not found: ghost/);

  // Unbind the template's own agent, then sync: the platform is unreachable
  // with this token, and the failure is shown.
  // Unbinding asks once more, as a delete does.
  await page.click('#template-agents li[data-agent="template-客户"] .unbind');
  assert.equal(await page.$eval('#template-agents li[data-agent="template-客户"] .unbind', (b) => b.textContent), '确认解除');
  assert.equal((await (await backendFetch(base + '/api/vantrel/templates/' + encodeURIComponent('客户') + '/agents')).json()).data.length, 1);
  await page.click('#template-agents li[data-agent="template-客户"] .unbind');
  await page.waitForFunction(() => document.querySelector('#template-agents') && !document.querySelector('#template-agents li'),
                             { timeout: WAIT });
  await page.click('#template-sync');
  await page.waitForFunction(() => /^同步失败：.+。原因：sync failed: /.test(document.querySelector('#template-detail .error')?.textContent || ''),
                             { timeout: WAIT });
  assert.doesNotMatch(await page.$eval('#template-detail .error', (n) => n.textContent), /secret-app-token/);

  // A name that cannot be a file name is refused.
  await page.type('#template-new-name', 'a/b');
  await page.click('#template-create button[type="submit"]');
  await page.waitForSelector('#template-list .error', { timeout: WAIT });
  assert.match(await page.$eval('#template-list .error', (n) => n.textContent), /invalid template name/);

  // Delete asks once more (clicked in the page: the toasts of the saves may
  // lie over the button).
  await page.$eval('#template-delete', (b) => b.click());
  assert.equal((await rows()).length, 1);
  await page.$eval('#template-delete', (b) => b.click());
  await page.waitForSelector('#template-list .empty', { timeout: WAIT });
  assert.deepEqual(await rows(), []);

  // A template without a description shows none, and no "null" for it.
  await page.$eval('#template-new-name', (n) => { n.value = ''; });
  await page.type('#template-new-name', '无描述');
  await page.click('#template-create button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#template-detail-name')?.textContent === '无描述', { timeout: WAIT });
  await page.waitForSelector('#template-history', { timeout: WAIT });
  const view = await page.$eval('#templates-view', (n) => ({ text: n.innerText, desc: n.querySelector('#template-edit-desc').value }));
  assert.doesNotMatch(view.text, /null|undefined/);
  assert.equal(view.desc, '');
  await backendFetch(base + '/api/vantrel/templates/' + encodeURIComponent('无描述'), { method: 'DELETE' });
  // The refused calls are the page's logged failures.
  assert.equal(errors.filter((e) => !/(404|400|500)/.test(e)).length, 0, errors.join('\n'));
  await page.close();
});

test('toolbox: list, versions and their changes, download, launch, stop, delete; errors shown', async () => {
  await seedToolbox(harness);
  const id = 'ledger-0123456789abcdef';
  const { page, errors } = await openPage();
  await page.click('#nav [data-view="toolbox"]');
  const row = `#toolbox-table .toolbox-row[data-id="${id}"]`;
  await page.waitForSelector(row, { timeout: WAIT });
  assert.equal(await page.$eval(`${row} .toolbox-name`, (n) => n.textContent), 'ledger');
  assert.equal(await page.$eval(`${row} .toolbox-status`, (n) => n.textContent), '已构建');

  // The versions, highest first, each change text on asking.
  await page.click(`${row} button.details`);
  await page.waitForSelector('#toolbox-versions .toolbox-version', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('#toolbox-versions .toolbox-version', (ns) => ns.map((n) => n.dataset.version)), ['2', '1']);
  await page.click('#toolbox-versions .toolbox-version[data-version="2"] button.diff');
  await page.waitForFunction(() => !document.querySelector('#toolbox-diff').hidden, { timeout: WAIT });
  assert.equal(await page.$eval('#toolbox-diff', (n) => n.textContent), '加上月度汇总');

  // The download links fetch the files themselves.
  const href = await page.$eval(`${row} a.download`, (n) => n.href);
  const file = await backendFetch(href);
  assert.equal(file.status, 200);
  assert.equal(await file.text(), fs.readFileSync(path.join(appDir, 'workspace', 'bin', 'ledger_v2'), 'utf8'));
  const v1 = await page.$eval('#toolbox-versions .toolbox-version[data-version="1"] a.download', (n) => n.href);
  assert.match(v1, /\/versions\/1\/download$/);

  // Launch, then stop.
  await page.click(`${row} button.launch`);
  await page.waitForSelector(`${row}[data-status="running"] button.stop`, { timeout: WAIT });
  const running = (await (await backendFetch(`${base}/api/vantrel/toolbox/${id}`)).json()).data;
  assert.equal(running.running, true);
  await page.click(`${row} button.stop`);
  await page.waitForSelector(`${row}[data-status="stopped"] button.launch`, { timeout: WAIT });
  assert.equal((await (await backendFetch(`${base}/api/vantrel/toolbox/${id}`)).json()).data.running, false);

  // A file gone from disk: the launch's error is shown.
  fs.rmSync(path.join(appDir, 'workspace', 'bin', 'ledger_v2'));
  await page.click(`${row} button.launch`);
  await page.waitForFunction(() => !document.querySelector('#toolbox-error').hidden, { timeout: WAIT });
  assert.match(await page.$eval('#toolbox-error', (n) => n.textContent), /^启动失败：.+。原因：executable not found: /);
  await page.waitForSelector(`${row} .no-file`, { timeout: WAIT });

  // Delete asks once more, then the item and its files are gone.
  await page.click(`${row} button.remove`);
  assert.equal(await page.$eval(`${row} button.remove`, (n) => n.textContent), '确认删除');
  await page.click(`${row} button.remove`);
  await page.waitForSelector('#toolbox-body .empty', { timeout: WAIT });
  assert.equal(fs.existsSync(path.join(appDir, 'workspace', 'bin', 'ledger_v1')), false);
  assert.equal((await (await backendFetch(`${base}/api/vantrel/toolbox/${id}`)).json()).code !== 0, true);
  // The refused launch is the one failed request.
  assert.deepEqual(errors.filter((e) => !(/status of 400/.test(e) && /\/launch/.test(e))), []);
  await page.close();
});

test('status: the set-up, the runtime as the API reports it, and the log download', async () => {
  const { page, errors } = await openPage();
  const logs = [];
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/vantrel/system/logs') logs.push([r.status(), r.headers()['content-type']]);
  });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: OUT });
  await page.click('#nav [data-view="status"]');
  await page.waitForSelector('#runtime-table tbody tr', { timeout: WAIT });
  const setup = (await (await backendFetch(base + '/api/vantrel/setup/status')).json()).data;
  const runtime = (await (await backendFetch(base + '/api/vantrel/runtime/status')).json()).data;
  assert.equal(await page.$eval('#setup-state', (n) => n.textContent), `已配置 ${setup.model_count} 个模型`);
  assert.equal(setup.setup_required, false);
  assert.deepEqual(await page.$$eval('#runtime-table tbody tr', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent))),
                   runtime.items.map((i) => [i.name, i.ready ? '就绪' : '未就绪']));
  assert.deepEqual(runtime.items.map((i) => i.name), ['go', 'gopls', 'gofmt']);
  // This machine has bubblewrap, so unapproved commands run confined.
  assert.equal(runtime.confinement, '命令已隔离：bubblewrap');
  assert.equal(await page.$eval('#confinement-state', (n) => n.textContent), runtime.confinement);
  assert.equal(await page.$eval('#init-start', (n) => n.disabled), runtime.init_status === 'running');
  await page.click('#download-logs');
  const deadline = Date.now() + WAIT;
  while (!logs.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(logs, [[200, 'application/zip']]);
  assert.deepEqual(errors, []);
  await page.close();
});

// Tells the harness a line and waits for its answer line.
function tell(child, line, answer) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.stdout.off('data', onData);
      reject(new Error('the harness did not answer ' + line));
    }, WAIT);
    function onData(d) {
      out += d;
      if (!out.includes(answer + '\n')) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve();
    }
    child.stdout.on('data', onData);
    child.stdin.write(line + '\n');
  });
}

test('channels: the status of each channel, and the WeChat QR login from its code to its result', async () => {
  const { page, frames, errors } = await openPage();
  const state = () => page.$eval('#wechat-state', (n) => [n.dataset.status, n.textContent]);
  const until = async (status) => {
    await page.waitForFunction((s) => document.querySelector('#wechat-state').dataset.status === s, { timeout: WAIT }, status);
    return state();
  };
  await page.click('#nav [data-view="channels"]');
  await page.waitForSelector('#channel-table tr[data-channel="weixin"]', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('#channel-table tbody tr', (rs) => rs.map((r) => [r.dataset.channel, r.querySelector('.channel-state').textContent])),
                   [['weixin', '未启用'], ['qq', '未启用'], ['discord', '未启用']]);
  assert.match(await page.$eval('#channel-table tr[data-channel="weixin"] .channel-allow', (n) => n.textContent), /allow_from 为空/);

  // A service that hands out no code: the login's failure is shown.
  await tell(harness, 'ilink-down', 'harness-ilink');
  await page.click('#wechat-start');
  await until('error');
  await page.waitForFunction(() => /^登录失败：.*get QR code/.test(document.querySelector('#wechat-state').textContent), { timeout: WAIT });
  assert.equal(await page.$eval('#wechat-start', (n) => n.disabled), false);

  // The code is shown as a 256-pixel image; the scan and the confirmation follow.
  await page.click('#wechat-start');
  await page.waitForFunction(() => { const i = document.querySelector('#wechat-qr'); return !i.hidden && i.complete && i.naturalWidth > 0; }, { timeout: WAIT });
  assert.deepEqual(await page.$eval('#wechat-qr', (i) => [i.naturalWidth, i.naturalHeight]), [256, 256]);
  assert.match(await page.$eval('#wechat-qr', (i) => i.getAttribute('src')), /\/api\/vantrel\/channels\/wechat\/qrcode\/[0-9a-f]{32}\/image\?v=\d+$/);
  assert.equal(await page.$eval('#wechat-qr-text', (n) => n.textContent), 'https://qr.example/1');
  assert.deepEqual(await state(), ['pending', '等待扫码']);
  // The backend's warning, after a Chinese sentence saying what to do.
  await page.waitForFunction(() => /^渠道还没有允许的发送者.*「设置」的「渠道」.*。原因：\[channels\] weixin: allow_from is empty, no sender is admitted$/
    .test(document.querySelector('#wechat-warning').textContent), { timeout: WAIT });
  const ticket = await page.$eval('#wechat-login', (n) => n.dataset.ticket);
  await tell(harness, 'ilink scaned', 'harness-ilink');
  assert.deepEqual(await until('scanned'), ['scanned', '已扫码，请在微信中确认']);
  await tell(harness, 'ilink confirmed', 'harness-ilink');
  assert.deepEqual(await until('confirmed'), ['confirmed', '登录成功（bot bot-frontend@im，用户 owner-frontend@im）']);
  assert.equal(await page.$eval('#wechat-qr', (i) => i.hidden), true);
  assert.match(await page.$eval('#wechat-result', (n) => n.textContent), /凭据已保存/);
  const saved = JSON.parse(fs.readFileSync(path.join(appDir, 'weixin_credentials.json'), 'utf8'));
  assert.equal(saved.accountId, 'bot-frontend@im');

  // The socket carried the login's steps in order, and never the token.
  await waitFrame(frames, 'received', (f) => f.type === 'wechat_status' && f.ticket === ticket && f.status === 'confirmed', 'confirmed');
  const steps = frames.received.filter((f) => f && f.type === 'wechat_status' && f.ticket === ticket);
  assert.deepEqual(steps.map((f) => f.status), ['qr_ready', 'scanned', 'confirmed']);
  assert.ok(!JSON.stringify(frames.received).includes('bt-frontend'));
  assert.ok(!(await page.content()).includes('bt-frontend'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('settings: the channels\' allow lists, QQ\'s among them, saved and shown in the channels view', async () => {
  const { page, errors } = await openPage();
  const config = async () => (await (await backendFetch(base + '/api/vantrel/config')).json()).data.channels;
  const before = await config();
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector('#channels-form', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('#channels-form .channel-allow-field', (bs) => bs.map((b) => [b.dataset.channel, b.querySelector('span').textContent])),
                   [['weixin', '微信 允许的发送者'], ['qq', 'QQ 允许的发送者'], ['discord', 'Discord 允许的发送者']]);
  const qq = '#channels-form [data-channel="qq"] input[name="allow_from"]';
  assert.equal(await page.$eval(qq, (n) => n.value), '');
  await page.type(qq, 'qq-user-1, qq-user-2');
  const saved = await watchFor(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('已保存')));
  await page.click('#channels-form button[type="submit"]');
  await saved('the saved toast');
  const after = await config();
  assert.equal(after.qq.allow_from, 'qq-user-1, qq-user-2');
  // The rest of the section as it was: the other lists, and the secrets
  // behind the same masks.
  assert.deepEqual({ ...after, qq: { ...after.qq, allow_from: before.qq.allow_from } }, before);
  assert.equal(await page.$eval(qq, (n) => n.value), 'qq-user-1, qq-user-2');

  await page.click('#nav [data-view="channels"]');
  await page.waitForFunction(() => document.querySelector('#channel-table tr[data-channel="qq"] .channel-allow')?.textContent === 'qq-user-1、qq-user-2', { timeout: WAIT });
  assert.match(await page.$eval('#channel-table tr[data-channel="discord"] .channel-allow', (n) => n.textContent), /allow_from 为空/);

  // Emptied again, QQ admits nobody and the view says so.
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector(qq, { timeout: WAIT });
  await page.$eval(qq, (n) => { n.value = ''; });
  // The first save's toast may still show: only a new one counts.
  await page.$$eval('.toast', (ts) => ts.forEach((t) => { t.dataset.seen = '1'; }));
  const again = await watchFor(page, () => [...document.querySelectorAll('.toast:not([data-seen])')].some((t) => t.textContent.includes('已保存')));
  await page.click('#channels-form button[type="submit"]');
  await again('the second saved toast');
  assert.equal((await config()).qq.allow_from, '');
  await page.click('#nav [data-view="channels"]');
  await page.waitForFunction(() => /allow_from 为空/.test(document.querySelector('#channel-table tr[data-channel="qq"] .channel-allow')?.textContent || ''), { timeout: WAIT });
  assert.deepEqual(errors, []);
  await page.close();
});

test('outside tools: their state, the Lark link, a failed AutoCLI install and the user list', async () => {
  // Stand-ins in the runtime's tool folder.
  const bin = path.join(appDir, 'runtime', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const tool = (name, body) => fs.writeFileSync(path.join(bin, name), '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
  tool('lark-cli', 'case "$*" in\n"auth status") echo \'{"appId":"cli_1","identity":"bot"}\';;\n' +
       '"auth login --recommend") echo "Verification URL: https://open.feishu.cn/page/cli?c=1"; exec /bin/sleep 5;;\nesac');
  tool('ntn', 'case "$*" in\n--version) echo "ntn 0.4.1";;\n"api v1/users/me") echo "{}";;\nesac');
  const { page, errors } = await openPage();
  await page.click('#nav [data-view="status"]');
  await page.waitForSelector('#cli-table tbody tr[data-tool="autocli"]', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('#cli-table tbody tr', (rs) => rs.map((r) => [...r.children].slice(0, 2).map((c) => c.textContent))),
                   [['lark-cli', '已配置'], ['ntn', '已登录'], ['autocli', '未安装']]);
  assert.match(await page.$eval('#cli-table tr[data-tool="lark-cli"] td:nth-child(3)', (n) => n.textContent), /已初始化，但尚未登录授权。/);

  // Clicked through the page: the view may have drawn itself again meanwhile.
  const press = (sel) => page.$eval(sel, (n) => n.click());
  await press('#lark-login');
  await page.waitForSelector('#cli-link', { timeout: WAIT });
  assert.equal(await page.$eval('#cli-link', (n) => n.getAttribute('href')), 'https://open.feishu.cn/page/cli?c=1');

  // No download host here: the failure is shown as one.
  await press('#autocli-install');
  await page.waitForFunction(() => /下载 autocli 失败/.test(document.querySelector('#cli-result').textContent), { timeout: 120_000 });
  assert.equal(await page.$eval('#cli-result span', (n) => n.className), 'error');

  await page.$eval('#mapping-name', (n) => { n.value = '李雷'; });
  await page.$eval('#mapping-open-id', (n) => { n.value = 'ou_li'; });
  await press('#user-mapping button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#cli-result').textContent === '已保存 李雷', { timeout: WAIT });
  const saved = JSON.parse(fs.readFileSync(path.join(appDir, 'templates', 'user_mappings.json'), 'utf8'));
  assert.deepEqual(saved, { '李雷': 'ou_li' });
  await press('#user-mapping button[type="submit"]');
  await page.$eval('#mapping-open-id', (n) => { n.value = ''; });
  await press('#user-mapping button[type="submit"]');
  await page.waitForFunction(() => /保存失败：name and open_id are required/.test(document.querySelector('#cli-result').textContent), { timeout: WAIT });
  // The refused install and mapping are the browser's only complaints.
  assert.deepEqual(errors.filter((e) => !/status of (500|400) .*\/(autocli\/install|lark\/user-mapping)$/.test(e)), []);
  assert.equal(errors.length, 2);
  await page.close();
});

test('about: desktop services hidden in a plain browser', async () => {
  const plain = await openPage();
  await plain.page.click('#nav [data-view="about"]');
  await plain.page.waitForFunction(() => /^1\.1\.7/.test(document.getElementById('backend-version').textContent),
                                   { timeout: WAIT });
  assert.deepEqual(await plain.page.evaluate(() => [
    document.getElementById('update-panel').hidden,
    document.getElementById('download-panel').hidden,
    Boolean(document.getElementById('desktop-only')),
  ]), [true, true, true]);
  await plain.page.close();
});

// The desktop window: its marker and bridge, and the backend at the fixed
// local address, which this test answers itself (never touching 8215).
test('about: desktop services through the bridge', { skip: HOST !== 'desktop' && 'only the desktop window has the bridge' }, async () => {
  const page = await newPage(browser);
  const calls = [];
  const apiHosts = [];
  await page.exposeFunction('__bridgeCall', (name, args) => {
    calls.push([name, args]);
    const answers = {
      'main.UpdaterService.GetCurrentVersion': '1.1.7',
      'main.UpdaterService.CheckForUpdate': { available: true, currentVersion: '1.1.7', latestVersion: '1.2.0',
                                              releaseNotes: '<b>新功能</b>' },
      'main.UpdaterService.DownloadAndInstall': null,
    };
    return answers[name] ?? null;
  });
  await page.evaluateOnNewDocument(() => {
    window.IS_DESKTOP = true;
    window.vantrelBridge = { call: (name, args) => window.__bridgeCall(name, args) };
    // No socket to the fixed address from a test.
    window.WebSocket = class { constructor() {} addEventListener() {} send() {} };
  });
  await page.setRequestInterception(true);
  page.on('request', async (req) => {
    const u = new URL(req.url());
    if (u.host === '127.0.0.1:8215') {
      apiHosts.push(u.pathname);
      const res = await backendFetch(base + u.pathname + u.search);
      return req.respond({ status: res.status, contentType: 'application/json',
                           headers: { 'Access-Control-Allow-Origin': '*' }, body: await res.text() });
    }
    const file = u.origin === base ? frontendFile(u.pathname) : null;
    if (!file) return req.respond({ status: 404, body: '' });
    return req.respond({ status: 200, contentType: TYPES[path.extname(file)], body: fs.readFileSync(file) });
  });
  await page.goto(base + '/#about', { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('app-version')?.textContent === '1.1.7', { timeout: WAIT });
  assert.ok(apiHosts.includes('/api/vantrel/version'), 'the API goes to the local service');
  assert.equal(await page.$eval('#update-panel', (n) => n.hidden), false);
  await page.click('#check-update');
  await page.waitForSelector('#update-result .update-found', { timeout: WAIT });
  assert.equal(await page.$eval('#update-result .update-found', (n) => n.textContent), '发现新版本 v1.2.0');
  assert.equal(await page.$eval('#update-result .release-notes', (n) => n.textContent), '<b>新功能</b>');
  const downloading = await watchFor(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '正在下载更新…'));
  await page.click('#update-result button');
  await downloading('the download toast');
  assert.deepEqual(calls.map(([name]) => name), ['main.UpdaterService.GetCurrentVersion',
    'main.UpdaterService.CheckForUpdate', 'main.UpdaterService.DownloadAndInstall']);
  assert.deepEqual(calls.map(([, args]) => args), [[], [], []]);
  await page.close();
});

test('wikis: create, count, push to Lark, agents and delete, with errors shown', async () => {
  const { page, errors } = await openPage();
  // The fake lark-cli where the backend looks first, answering one page.
  const bin = path.join(appDir, 'runtime', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.copyFileSync(path.resolve(FRONTEND, '../src/testing/fake_cli/lark-cli'), path.join(bin, 'lark-cli'));
  fs.chmodSync(path.join(bin, 'lark-cli'), 0o755);
  const ok = (data) => JSON.stringify({ ok: true, code: 0, msg: '', data });
  fs.writeFileSync(path.join(bin, 'lark-cli.scenario.json'), JSON.stringify({ replies: [
    { argv: ['wiki', '+node-create', '--space-id', 'sp', '--title', 'Plan', '--as', 'user'],
      stdout: ok({ node_token: 'n1', obj_token: 'd1' }) },
    { argv: ['docs', '+update', '--api-version', 'v2', '--doc', 'd1', '--command', 'append',
      '--content', '#plan and #ideas', '--as', 'user'], stdout: ok({}) },
  ] }));
  const text = (sel) => page.$eval(sel, (n) => n.textContent);
  const waitText = (sel, re) => page.waitForFunction((s, r) => {
    const n = document.querySelector(s);
    return n && !n.hidden && new RegExp(r).test(n.textContent);
  }, { timeout: WAIT }, sel, re.source);

  await page.click('#nav [data-view="wikis"]');
  await page.waitForSelector('#wiki-empty', { timeout: WAIT });

  // A sub folder that leaves the vault is refused and said so.
  await page.type('#wiki-create [name="name"]', 'notes');
  await page.type('#wiki-create [name="sub_dir"]', '../../x');
  await page.click('#wiki-create button[type="submit"]');
  await waitText('#wiki-create-error', /创建失败：.*sub_dir/);
  await page.$eval('#wiki-create [name="sub_dir"]', (n) => { n.value = ''; });
  await page.type('#wiki-create [name="tags"]', 'ideas, #plan');
  await page.click('#wiki-create button[type="submit"]');
  await page.waitForSelector('#wiki-detail[data-name="notes"]', { timeout: WAIT });
  assert.equal(await text('#wiki-table tr[data-name="notes"] .files'), '0');
  const root = path.join(appDir, 'workspace', 'wikis', 'notes');
  assert.match(fs.readFileSync(path.join(root, 'SCHEMA.md'), 'utf8'), /- #ideas\n- #plan\n/);
  assert.match(await text('#wiki-skills'), /wiki-notes/);
  assert.match(await text('#wiki-agents'), /wiki-notes（obsidian、file、excel、doc、fetch、lark）/);

  // A page written, then counted again.
  fs.writeFileSync(path.join(root, 'pages', 'plan.md'), '#plan and #ideas');
  await page.click('#wiki-recount');
  await waitText('#wiki-table tr[data-name="notes"] .files', /^1$/);
  assert.equal(await text('#wiki-table tr[data-name="notes"] .tags'), '2');

  // No Lark space yet: the push says so; with one it copies the page.
  await page.click('#wiki-push');
  await waitText('#wiki-detail-error', /^同步到飞书失败：还缺少必要的设置.*。原因：.*lark space ID not configured/);
  await page.type('#wiki-edit [name="lark_space_id"]', 'sp');
  await page.click('#wiki-edit button[type="submit"]');
  await waitText('#wiki-lark-status', /飞书空间：sp/);
  await page.click('#wiki-push');
  await waitText('#wiki-push-result', /共 1 页：完成 1，跳过 0，失败 0/);
  await waitText('#wiki-lark-status', /已同步 1 页/);

  // Agents: an unknown one cannot be bound; the wiki's own unbinds and binds.
  await page.type('#wiki-bind [name="agent_name"]', 'nobody');
  await page.click('#wiki-bind button[type="submit"]');
  await waitText('#wiki-detail-error', /^绑定失败：.+。原因：agent not found: nobody$/);
  await page.click('#wiki-agents li[data-name="wiki-notes"] button');
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((n) => /已解绑 wiki-notes/.test(n.textContent)), { timeout: WAIT });

  // Delete asks once more; the wiki, its agent and skill go, its pages stay.
  await page.click('#wiki-delete');
  assert.equal(await text('#wiki-delete'), '确认删除');
  await page.click('#wiki-delete');
  await page.waitForSelector('#wiki-empty', { timeout: WAIT });
  assert.equal(fs.existsSync(path.join(appDir, 'skills', 'wiki-notes')), false);
  assert.equal(fs.existsSync(path.join(root, 'pages', 'plan.md')), true);
  // The refusals above are the only failed loads.
  assert.deepEqual(errors.filter((e) => !/status of 40\d/.test(e)), []);
  await page.close();
});

// Saves the server section as the form holds it; resolves once the
// settings are drawn again from what was stored.
async function saveServer(page) {
  await page.$$eval('.toast', (ts) => ts.forEach((t) => t.remove()));
  const saved = await watchFor(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '已保存'));
  await page.$eval('#server-form', (f) => { f.dataset.before = '1'; });
  await page.click('#server-form button[type="submit"]');
  await saved('the saved toast');
  await page.waitForFunction(() => document.querySelector('#server-form') && !document.querySelector('#server-form').dataset.before,
                             { timeout: WAIT });
}

// Last but the end: the backend starts again here.
test('settings: a change that waits for a restart offers it, and the restart brings the page back', async () => {
  const { page, errors } = await openPage();
  const restarts = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/vantrel/restart') restarts.push(r.method()); });
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector('#server-form', { timeout: WAIT });
  // The restart has its place at the head of the settings at any time.
  assert.ok(await page.$('#settings-view .settings-head #restart-service'));
  assert.match(await page.$eval('#auth-restart-note', (n) => n.textContent), /启用或停用登录.*重启服务才会生效/);
  assert.equal(await page.$eval('#server-form .auth [name="password"]', (n) => n.type), 'password');

  // What the running service reads on every use takes no restart; its
  // address does. Each change is saved, then undone. (A change of the login
  // ends the page's login instead: the case after this one.)
  const cases = [
    ['the port', '#server-form [name="port"]', '18216'],
    ['the address', '#server-form [name="host"]', 'localhost'],
  ];
  for (const [what, sel, value] of cases) {
    const before = await page.$eval(sel, (n) => n.value);
    const set = async (v) => {
      await page.$eval(sel, (n) => { n.value = ''; });
      if (v) await page.type(sel, v);
    };
    await set(value);
    await saveServer(page);
    assert.ok(await page.$('#restart-notice #restart-now'), what);
    await set(before);
    await saveServer(page);
    assert.equal(await page.$('#restart-notice'), null, what + ' undone');
  }

  await page.select('#server-form [name="log_level"]', 'warn');
  await saveServer(page);
  assert.match(await page.$eval('#restart-notice', (n) => n.textContent), /重启服务后才会生效/);
  // It asks before it acts; then the page comes back once the service does.
  await page.click('#restart-now');
  assert.equal(await page.$eval('#restart-now', (b) => b.textContent), '确认重启');
  assert.deepEqual(restarts, []);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load', timeout: WAIT }), page.click('#restart-now')]);
  assert.deepEqual(restarts, ['POST']);
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector('#server-form', { timeout: WAIT });
  assert.equal(await page.$eval('#server-form [name="log_level"]', (n) => n.value), 'warn');
  assert.equal(await page.$('#restart-notice'), null);
  // The new service answers the page: a chat turn goes through.
  await page.click('#nav [data-view="chat"]');
  await page.click('#new-chat');
  await page.type('#message', '重启之后');
  await page.click('#send');
  const seen = await until(page, (t) => t.lines.includes('处理完成'), 'the reply after the restart');
  assert.equal(seen.text, '收到：重启之后');
  // The old service's socket went away under the page, and the reloaded
  // page asked for the empty chat it had open, which no service held.
  assert.deepEqual(errors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(e) &&
                                 !/status of 404 .*\/api\/vantrel\/sessions\/[0-9a-f-]+\?limit=/.test(e)), []);
  await page.close();
});

// A saved change of the login ends every token given before it, the page's
// own too: the page says so, forgets it and opens the login page. Where a
// login is in use the password changes (and goes back, signed in anew);
// where none is, the switch is turned on (and off again: it takes effect
// only at a restart).
test('settings: a saved change of the login ends the page\'s login and opens the login page', async () => {
  const { page } = await openPage();
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector('#server-form', { timeout: WAIT });
  const sel = HOST === 'server' ? '#server-form .auth [name="password"]' : '#server-form .auth [name="enabled"]';
  if (HOST === 'server') {
    await page.$eval(sel, (n) => { n.value = ''; });
    await page.type(sel, 'pw-changed');
  } else {
    await page.click(sel);
  }
  const login = page.waitForNavigation({ waitUntil: 'load', timeout: WAIT });
  await page.click('#server-form button[type="submit"]');
  await page.waitForSelector('#login-changed', { timeout: WAIT });
  assert.equal(await page.$eval('#login-changed h1', (n) => n.textContent), '认证配置已变更，请重新登录');
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_token')), null);
  assert.doesNotMatch(await page.evaluate(() => document.cookie), /ql_token=./);
  await login;
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.close();

  const server = async () => (await (await backendFetch(base + '/api/vantrel/config')).json()).data.server;
  if (HOST === 'server') {
    const changed = { ...LOGIN, password: 'pw-changed' };
    // The token from before the change is refused; the new password signs in.
    assert.equal((await backendFetch(base + '/api/vantrel/config')).status, 401);
    await signIn(base, changed);
    const s = await server();
    s.auth.password = LOGIN.password;
    assert.equal((await backendFetch(base + '/api/vantrel/config', { method: 'PUT', body: JSON.stringify({ server: s }),
                                                                    headers: { 'Content-Type': 'application/json' } })).status, 200);
    await signIn(base);
  } else {
    const s = await server();
    assert.equal(s.auth.enabled, true);
    s.auth.enabled = false;
    assert.equal((await backendFetch(base + '/api/vantrel/config', { method: 'PUT', body: JSON.stringify({ server: s }),
                                                                    headers: { 'Content-Type': 'application/json' } })).status, 200);
  }
});

test('the backend ends cleanly when told to', async () => {
  await browser.close();
  browser = null;
  const ended = new Promise((r) => harness.once('exit', (code, signal) => r({ code, signal })));
  harness.kill('SIGTERM');
  const result = await Promise.race([ended, new Promise((r) => setTimeout(() => r({ code: 'timeout' }), WAIT))]);
  // A sanitizer build also reports leaks through the exit status.
  assert.deepEqual(result, { code: 0, signal: null });
});
