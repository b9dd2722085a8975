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
  const name = (lang || '').trim().toLowerCase();
  try {
    if (name && hljs.getLanguage(name)) return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  } catch (e) { /* shown plain below */ }
  return '';  // markdown-it escapes it
}

const md = markdownit({ html: false, linkify: true, breaks: true, highlight });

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

// Fills `node` with the rendered text, replacing what it held.
export function renderMarkdown(node, text) {
  const clean = DOMPurify.sanitize(md.render(text || ''), PURIFY);
  node.innerHTML = clean;
  node.classList.add('markdown');
  for (const pre of node.querySelectorAll('pre')) {
    const code = pre.querySelector('code');
    if (!code) continue;
    code.classList.add('hljs');
    const lang = [...code.classList].find((k) => k.startsWith('language-'));
    const bar = document.createElement('div');
    bar.className = 'code-bar';
    const name = document.createElement('span');
    name.className = 'code-lang';
    name.textContent = lang ? lang.slice('language-'.length) : '';
    bar.append(name, copyButton(() => code.textContent));
    pre.before(bar);
    const box = document.createElement('div');
    box.className = 'code-block';
    bar.before(box);
    box.append(bar, pre);
  }
  for (const table of node.querySelectorAll('table')) {
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    table.before(wrap);
    wrap.append(table);
  }
}

// A node rendered as its text grows: at most once a frame, however many
// pieces arrive in it. `wrap`, when set, is called with each render (to keep
// a scrolled log at its end).
export class StreamingMarkdown {
  constructor(node) {
    this.node = node;
    this.source = '';
    this.pending = false;
  }

  append(text) {
    this.source += text;
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.pending = false;
    const render = () => renderMarkdown(this.node, this.source);
    if (this.wrap) this.wrap(render);
    else render();
  }
}
