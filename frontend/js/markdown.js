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

// Open blocks longer than this are drawn as they grow, not re-rendered.
const OPEN_LIMIT = 16 * 1024;
// A plain code block's text goes in pieces of about this size, so the
// browser lays out only the piece that grew.
const CODE_PIECE = 32 * 1024;

// A node rendered as its text grows, at most once a frame, however many
// pieces arrive in it. Only what changed is drawn: the blocks that are
// finished (another block began after them) are rendered once, the open
// one at each frame; a long open code block gets only its new text, plain.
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
    this.done = 0;  // source[0, done) is drawn as finished blocks
    this.open = [];  // the nodes of the open block
    this.plain = null;  // the open block drawn plain: its code, last piece and length
    this.drawnOpen = null;  // the open block's text as last drawn
    this.drawnAt = 0;
    this.cost = 0;
  }

  append(text) {
    this.source += text;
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
    // Taken back (a retried stream): drawn again from the start.
    if (this.source.length < this.done || !this.node.classList.contains('markdown')) this.reset();
    this.node.classList.add('markdown');
    // A long code block drawn plain grows by its new lines, without
    // parsing it all again, until its closing fence.
    if (this.plain && !this.growFence()) return false;
    let tail = this.source.slice(this.done);
    let tokens = md.parse(tail, {});
    const starts = blockStarts(tokens);
    if (starts.length > 1) {
      // All but the last block are finished.
      const cut = lineOffset(tail, starts[starts.length - 1]);
      this.finish(tail.slice(0, cut), tokens);
      this.done += cut;
      tail = tail.slice(cut);
      tokens = md.parse(tail, {});
    }
    return this.drawOpen(tail, tokens);
  }

  // The plain code block's new text up to its closing fence; returns true
  // once the fence closed it (then it is a finished block).
  growFence() {
    const p = this.plain;
    const src = this.source;
    const from = this.done + p.start;
    if (src.length < from + p.length) {
      this.dropOpen();
      return true;
    }
    let at = p.scanned;
    for (let nl = src.indexOf('\n', at); nl !== -1; nl = src.indexOf('\n', at)) {
      if (p.close.test(src.slice(at, nl))) {
        this.growPlain(src.slice(from + p.length, at));
        const text = src.slice(this.done, nl + 1);
        if (p.length <= HIGHLIGHT_LIMIT) {
          // Short enough to be highlighted now that it is whole.
          this.dropOpen();
          this.node.append(...rendered(text).childNodes);
        }
        this.open = [];
        this.plain = null;
        this.done = nl + 1;
        return true;
      }
      at = nl + 1;
    }
    p.scanned = at;
    // A last line that may yet close the block waits for its end.
    const end = p.closePrefix.test(src.slice(at)) ? at : src.length;
    if (end > from + p.length) this.growPlain(src.slice(from + p.length, end));
    return false;
  }

  dropOpen() {
    for (const n of this.open) n.remove();
    this.open = [];
    this.plain = null;
    this.drawnOpen = null;
  }

  // The finished blocks go before the open one, which is drawn anew.
  finish(text) {
    this.dropOpen();
    if (text) this.node.append(...rendered(text).childNodes);
  }

  drawOpen(tail, tokens) {
    const fence = tokens.length === 1 && tokens[0].type === 'fence' ? tokens[0] : null;
    const opening = fence && /^(`{3,}|~{3,})[^\n]*\n/.exec(tail);
    if (opening && tail.length > OPEN_LIMIT) {
      this.dropOpen();
      const pre = document.createElement('pre');
      const node = document.createElement('code');
      node.className = 'hljs';
      const lang = (fence.info || '').trim().split(/\s+/)[0];
      if (lang) node.classList.add('language-' + lang);
      pre.append(node);
      document.createElement('div').append(pre);
      const box = codeBlock(pre, node, lang);
      this.node.append(box);
      this.open = [box];
      const mark = opening[1][0] === '`' ? '`' : '~';
      const n = opening[1].length;
      this.plain = {
        code: node, piece: null, pieceLength: 0, length: 0,
        start: opening[0].length,  // where the code begins, from `done`
        scanned: this.done + opening[0].length,  // lines before this hold no closing fence
        close: new RegExp(`^ {0,3}\\${mark}{${n},}[ \t]*$`),
        closePrefix: new RegExp(`^ {0,3}\\${mark}*[ \t]*$`),
      };
      // Closed already: what follows it is drawn now too.
      return this.growFence() ? this.render() : false;
    }
    if (tail === this.drawnOpen) return false;
    // A long open block of another kind (a big table) is drawn again only
    // after a pause several times its last drawing's cost.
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

  // Adds new text to the plain code block, in pieces that end at a
  // line's end, so layout touches only the last piece.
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
