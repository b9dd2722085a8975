// Model text as Markdown. The text is untrusted: markdown-it parses it with
// raw HTML off, DOMPurify cleans what it made, and links open outside the
// page. Code blocks are highlighted and get a copy button. Shared by the
// desktop page and the server's chat pages.
import markdownit from '../vendor/markdown-it.js';
import DOMPurify from '../vendor/purify.js';
import hljs from '../vendor/highlight.js';
import bash from '../vendor/hljs/bash.js';
import c from '../vendor/hljs/c.js';
import cpp from '../vendor/hljs/cpp.js';
import css from '../vendor/hljs/css.js';
import diff from '../vendor/hljs/diff.js';
import go from '../vendor/hljs/go.js';
import java from '../vendor/hljs/java.js';
import javascript from '../vendor/hljs/javascript.js';
import json from '../vendor/hljs/json.js';
import markdown from '../vendor/hljs/markdown.js';
import python from '../vendor/hljs/python.js';
import rust from '../vendor/hljs/rust.js';
import shell from '../vendor/hljs/shell.js';
import sql from '../vendor/hljs/sql.js';
import typescript from '../vendor/hljs/typescript.js';
import xml from '../vendor/hljs/xml.js';
import yaml from '../vendor/hljs/yaml.js';

const LANGUAGES = { bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, shell,
  sql, typescript, xml, yaml };
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang);

function highlight(code, lang) {
  if (code.length > HIGHLIGHT_LIMIT) return '';
  const name = (lang || '').trim().toLowerCase();
  try {
    if (name && hljs.getLanguage(name)) return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  } catch (e) { /* shown plain below */ }
  return '';  // markdown-it escapes it
}

const md = markdownit({ html: false, linkify: true, breaks: true, highlight });

// A column's alignment comes as a style, which the sanitiser removes with
// every other style: it goes as a class instead.
md.core.ruler.push('align_class', (state) => {
  for (const t of state.tokens) {
    if (t.type !== 'th_open' && t.type !== 'td_open') continue;
    const m = /text-align:\s*(left|center|right)/.exec(t.attrGet('style') || '');
    if (!t.attrs) continue;
    t.attrs = t.attrs.filter(([name]) => name !== 'style');
    if (m) t.attrJoin('class', 'align-' + m[1]);
  }
});

const PURIFY = {
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#|\/(?!\/)|\.{0,2}\/)/i,
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
};

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

// Copies text; the clipboard API needs a secure context, which a
// desktop window's own scheme may not be, so a hidden textarea stands in.
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) { /* the fallback below */ }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
  area.remove();
  return ok;
}

export function copyButton(getText, label = '复制') {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'copy';
  b.textContent = label;
  b.addEventListener('click', async () => {
    const ok = await copyText(getText());
    b.textContent = ok ? '已复制' : '复制失败';
    setTimeout(() => { b.textContent = label; }, 1500);
  });
  return b;
}

// Code this long is shown plain: highlighting it would hold the page for
// seconds.
const HIGHLIGHT_LIMIT = 64 * 1024;

// The rendered text's nodes, cleaned, with the code blocks' bars and the
// tables' scroll boxes.
function rendered(text) {
  const holder = document.createElement('div');
  holder.innerHTML = DOMPurify.sanitize(md.render(text || ''), PURIFY);
  for (const pre of holder.querySelectorAll('pre')) {
    const code = pre.querySelector('code');
    if (!code) continue;
    code.classList.add('hljs');
    const lang = [...code.classList].find((k) => k.startsWith('language-'));
    codeBlock(pre, code, lang ? lang.slice('language-'.length) : '');
  }
  for (const table of holder.querySelectorAll('table')) {
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    table.before(wrap);
    wrap.append(table);
  }
  return holder;
}

// Puts the bar (the language, a copy button) above `pre`, both in one box
// where `pre` stood.
function codeBlock(pre, code, lang) {
  const bar = document.createElement('div');
  bar.className = 'code-bar';
  const name = document.createElement('span');
  name.className = 'code-lang';
  name.textContent = lang;
  bar.append(name, copyButton(() => code.textContent));
  const box = document.createElement('div');
  box.className = 'code-block';
  pre.before(box);
  box.append(bar, pre);
  return box;
}

// Fills `node` with the rendered text, replacing what it held.
export function renderMarkdown(node, text) {
  node.replaceChildren(...rendered(text).childNodes);
  node.classList.add('markdown');
}

// The top-level blocks of a text: the line each starts at.
function blockStarts(tokens) {
  const starts = [];
  for (const t of tokens) if (t.level === 0 && t.map && t.nesting >= 0) starts.push(t.map[0]);
  return starts;
}

// Where line `n` of `text` begins.
function lineOffset(text, n) {
  let at = 0;
  for (let i = 0; i < n; i++) {
    const nl = text.indexOf('\n', at);
    if (nl === -1) return text.length;
    at = nl + 1;
  }
  return at;
}

// Open blocks of other kinds longer than this are drawn again only now and
// then.
const OPEN_LIMIT = 16 * 1024;
// Code blocks longer than this are drawn plain, line by line, as they grow.
const FENCE_LIMIT = 4 * 1024;
// About how much of the finished blocks one frame draws.
const FRAME_BUDGET = 16 * 1024;
// A table grows by rows once it is longer than this: each frame's new rows
// are drawn, not the table again.
const TABLE_LIMIT = 2 * 1024;
const ROWS_PER_FRAME = 50;
// A plain code block's text goes in pieces of about this size, so the
// browser lays out only the piece that grew.
const CODE_PIECE = 32 * 1024;

// A node rendered as its text grows, at most once a frame, however many
// pieces arrive in it. Only what changed is drawn: the blocks that are
// finished (another block began after them) are rendered once, the open
// one at each frame; a long open code block gets only its new lines, plain,
// and a long open table only its new rows. The whole text is never read
// again while it grows: each frame takes the pieces that came since.
// `wrap`, when set, is called with each render (to keep a scrolled log at
// its end).
export class StreamingMarkdown {
  constructor(node) {
    this.node = node;
    this.source = '';
    this.pending = false;
    this.state();
  }

  // Drawn again from nothing.
  reset() {
    this.state();
    this.node.replaceChildren();
  }

  state() {
    this.fresh = '';  // the pieces appended since the last render
    this.taken = 0;  // the source's length at the last render
    this.tail = '';  // the text after what is drawn as finished
    this.open = [];  // the nodes of the open block
    this.plain = null;  // a long open code block drawn plain, line by line
    this.table = null;  // a long open table drawn row by row
    this.more = false;  // rows are left for the next frame
    this.drawnOpen = null;  // the open block's text as last drawn
    this.drawnAt = 0;
    this.cost = 0;
  }

  append(text) {
    this.source += text;
    this.fresh += text;
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.pending = false;
    let owed = false;
    const render = () => { owed = this.render(); };
    if (this.wrap) this.wrap(render);
    else render();
    if (owed && !this.pending) {
      this.pending = true;
      requestAnimationFrame(() => this.flush());
    }
  }

  // Returns true when the open block was left for a later frame.
  render() {
    let text = this.fresh;
    this.fresh = '';
    // Set from outside (a retried stream taken back) or never drawn: drawn
    // again from the start.
    if (this.source.length !== this.taken + text.length || !this.node.classList.contains('markdown')) {
      this.reset();
      text = this.source;
    }
    this.taken = this.source.length;
    this.node.classList.add('markdown');
    if (this.plain) {
      text = this.growFence(text);
      if (text === null) return false;
    }
    if (this.table) {
      text = this.growTable(text);
      if (text === null) return this.more;
    }
    this.tail += text;
    let tokens = md.parse(this.tail, {});
    const starts = blockStarts(tokens);
    // A long table is drawn by rows, finished or not: rendered at once it
    // would hold the page.
    const first = tokens[0];
    if (first && first.type === 'table_open' && lineOffset(this.tail, first.map[1]) > TABLE_LIMIT) return this.enterTable(first);
    if (starts.length > 1) {
      // All but the last block are finished; a frame draws about
      // FRAME_BUDGET of them (at least one), the next frames the rest.
      let last = 1;
      while (last < starts.length - 1 && lineOffset(this.tail, starts[last + 1]) <= FRAME_BUDGET) last++;
      const cut = lineOffset(this.tail, starts[last]);
      this.dropOpen();
      this.node.append(...rendered(this.tail.slice(0, cut)).childNodes);
      this.tail = this.tail.slice(cut);
      if (last < starts.length - 1) return true;
      tokens = md.parse(this.tail, {});
    }
    return this.drawOpen(tokens);
  }

  // Draws the open block, the text in `tail`.
  drawOpen(tokens) {
    const tail = this.tail;
    const only = tokens.length && blockStarts(tokens).length === 1 ? tokens[0] : null;
    const opening = only && only.type === 'fence' && /^(`{3,}|~{3,})[^\n]*\n/.exec(tail);
    if (opening && tail.length > FENCE_LIMIT) {
      this.dropOpen();
      const pre = document.createElement('pre');
      const code = document.createElement('code');
      code.className = 'hljs';
      const lang = (only.info || '').trim().split(/\s+/)[0];
      if (lang) code.classList.add('language-' + lang);
      pre.append(code);
      document.createElement('div').append(pre);
      const box = codeBlock(pre, code, lang);
      this.node.append(box);
      this.open = [box];
      const mark = opening[1][0] === '`' ? '\\`' : '~';
      this.plain = {
        code, piece: null, pieceLength: 0, length: 0,
        opening: opening[0], content: '', carry: '', shown: 0,
        close: new RegExp(`^ {0,3}${mark}{${opening[1].length},}[ \\t]*$`),
        closePrefix: new RegExp(`^ {0,3}${mark}*[ \\t]*$`),
      };
      this.tail = '';
      return this.after(this.growFence(tail.slice(opening[0].length)));
    }
    if (tail === this.drawnOpen) return false;
    // A long open block of another kind is drawn again only after a pause
    // several times its last drawing's cost.
    const now = performance.now();
    if (tail.length > OPEN_LIMIT && this.open.length && now - this.drawnAt < 4 * this.cost) return true;
    this.dropOpen();
    const nodes = [...rendered(tail).childNodes];
    this.node.append(...nodes);
    this.open = nodes;
    this.drawnOpen = tail;
    this.drawnAt = performance.now();
    this.cost = this.drawnAt - now;
    return false;
  }

  // Draws the table that `tail` begins with (its first token `open`): its
  // head now, its rows as they come.
  enterTable(open) {
    const tail = this.tail;
    const at = lineOffset(tail, open.map[0]);
    const start = lineOffset(tail, open.map[0] + 2);
    this.dropOpen();
    if (at > 0) this.node.append(...rendered(tail.slice(0, at)).childNodes);
    const nodes = [...rendered(tail.slice(at, start)).childNodes];
    const table = nodes.map((n) => n.querySelector && n.querySelector('table')).find(Boolean);
    let body = table && table.querySelector('tbody');
    if (table && !body) table.append((body = document.createElement('tbody')));
    this.node.append(...nodes);
    this.open = nodes;
    this.table = { head: tail.slice(at, start), body: body || document.createElement('tbody'), carry: '', partial: null };
    this.tail = '';
    return this.after(this.growTable(tail.slice(start)));
  }

  // What follows a block that ended in the text it was given is drawn now
  // too.
  after(rest) {
    if (rest === null) return this.more;
    this.tail = rest;
    return this.render();
  }

  // The plain code block's new lines up to its closing fence. Returns null
  // while it is open, else the text after the fence (the block is then a
  // finished one).
  growFence(text) {
    const p = this.plain;
    p.carry += text;
    let at = 0;
    for (let nl = p.carry.indexOf('\n'); nl !== -1; nl = p.carry.indexOf('\n', at)) {
      const line = p.carry.slice(at, nl);
      if (p.close.test(line)) {
        const rest = p.carry.slice(nl + 1);
        if (p.length <= HIGHLIGHT_LIMIT) {
          // Short enough to be highlighted now that it is whole.
          const whole = p.opening + p.content + line + '\n';
          this.dropOpen();
          this.node.append(...rendered(whole).childNodes);
        }
        this.open = [];
        this.plain = null;
        return rest;
      }
      this.growPlain(p.carry.slice(at + p.shown, nl + 1));
      if (p.length <= HIGHLIGHT_LIMIT) p.content += p.carry.slice(at, nl + 1);
      p.shown = 0;
      at = nl + 1;
    }
    p.carry = p.carry.slice(at);
    // A last line that may yet close the block waits for its end.
    if (!p.closePrefix.test(p.carry) && p.carry.length > p.shown) {
      this.growPlain(p.carry.slice(p.shown));
      p.shown = p.carry.length;
    }
    return null;
  }

  // A long table's new rows, each drawn once. Returns null while the table
  // goes on, else the text after it. The last row, while it is still
  // arriving, is drawn again at each frame.
  growTable(text) {
    const t = this.table;
    t.carry += text;
    if (t.partial) t.partial.remove();
    t.partial = null;
    // At most ROWS_PER_FRAME rows a frame; the next frames draw the rest.
    let end = lineOffset(t.carry, ROWS_PER_FRAME);
    if (end > 0 && t.carry[end - 1] !== '\n') end = t.carry.lastIndexOf('\n', end - 1) + 1;
    this.more = t.carry.indexOf('\n', end) !== -1;
    if (end > 0) {
      const whole = t.carry.slice(0, end);
      const lines = whole.split('\n').length - 1;
      const rows = this.tableRows(whole);
      t.body.append(...rows.slice(0, lines));
      if (rows.length < lines) {
        // The table ended: its rows are finished.
        const rest = t.carry.slice(lineOffset(whole, rows.length));
        this.open = [];
        this.table = null;
        this.more = false;
        return rest;
      }
      t.carry = t.carry.slice(end);
    }
    if (!this.more && t.carry.trim()) {
      const [row] = this.tableRows(t.carry);
      if (row) t.body.append((t.partial = row));
    }
    return null;
  }

  // The rows the table's head makes of `lines`, in order; fewer than the
  // lines when the table ends among them.
  tableRows(lines) {
    const tokens = md.parse(this.table.head + lines, {});
    const open = tokens[0];
    if (!open || open.type !== 'table_open') return [];
    const count = open.map[1] - open.map[0] - 2;
    const text = this.table.head + lines.split('\n').slice(0, count).join('\n');
    return [...rendered(text).querySelectorAll('tbody tr')];
  }

  dropOpen() {
    for (const n of this.open) n.remove();
    this.open = [];
    this.plain = null;
    this.table = null;
    this.drawnOpen = null;
  }

  // Adds new text to the plain code block, in pieces that end at a line's
  // end, so the browser lays out only the piece that grew.
  growPlain(text) {
    const p = this.plain;
    let fresh = text;
    p.length += text.length;
    while (fresh) {
      if (!p.piece || p.pieceLength >= CODE_PIECE) {
        p.piece = document.createElement('span');
        p.piece.className = 'code-piece';
        p.pieceLength = 0;
        p.code.append(p.piece);
      }
      let take = fresh.length;
      const room = CODE_PIECE - p.pieceLength;
      if (take > room) {
        const nl = fresh.lastIndexOf('\n', room);
        take = nl >= 0 ? nl + 1 : fresh.length;
      }
      p.piece.append(fresh.slice(0, take));
      p.pieceLength += take;
      fresh = fresh.slice(take);
      if (fresh) p.piece = null;
    }
  }
}
