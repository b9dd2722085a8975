// Mentions in the message box: "@" lists the agents, "#" the workspace
// files (by the file search route); the pick goes into the text as
// "@name" or "#path". The list follows what is typed after the sign.
import { call } from './api.js';
import { el, showInList } from './dom.js';

const MAX_SHOWN = 20;

// The mention being typed: the sign and the word up to the caret, when the
// sign starts the text or follows white space.
export function typedMention(text, caret) {
  const m = /(^|\s)([@#])([^\s@#]*)$/.exec(text.slice(0, caret));
  if (!m) return null;
  return { sign: m[2], query: m[3], start: caret - m[3].length - 1 };
}

// The first "@name" of the text that names one of the agents.
export function mentionedAgent(text, names) {
  for (const m of text.matchAll(/(?:^|\s)@([^\s@#]+)/g)) {
    if (names.includes(m[1])) return m[1];
  }
  return '';
}

// agents(): the agents as the API lists them ({name, description}).
export function attachMentions(input, agents) {
  const list = el('ul', { id: 'mention-list', class: 'mention-list', role: 'listbox', hidden: true });
  input.insertAdjacentElement('afterend', list);
  let items = [];
  let active = 0;
  let current = null;  // the mention typed
  let asked = 0;  // guards against an older file search answering after a newer one

  const close = () => {
    list.hidden = true;
    items = [];
    current = null;
  };

  const draw = () => {
    list.replaceChildren(...items.map((it, i) => el('li', {
      class: 'mention-item' + (i === active ? ' active' : ''), role: 'option',
      dataset: { value: it.value },
      // Picked on press: a click would blur the box first.
      onmousedown: (e) => { e.preventDefault(); pick(i); } },
      el('span', { class: 'mention-name', text: it.label }),
      it.note ? el('span', { class: 'mention-note', text: it.note }) : null)));
    if (!items.length) list.append(el('li', { class: 'mention-empty', text: current && current.sign === '#' && !current.query ? '输入文件名搜索' : '没有匹配项' }));
    list.hidden = false;
    showInList(list, list.children[active]);
  };

  const pick = (i) => {
    const it = items[i];
    if (!it || !current) return;
    const before = input.value.slice(0, current.start);
    const after = input.value.slice(input.selectionStart);
    const word = current.sign + it.value + ' ';
    input.value = before + word + after.replace(/^\s+/, '');
    const at = before.length + word.length;
    input.setSelectionRange(at, at);
    close();
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  const update = async () => {
    const typed = typedMention(input.value, input.selectionStart);
    if (!typed || input.selectionStart !== input.selectionEnd) return close();
    current = typed;
    const q = typed.query.toLowerCase();
    const seq = ++asked;
    let found = [];
    if (typed.sign === '@') {
      found = (agents() || []).filter((a) => a.name.toLowerCase().includes(q) ||
        String(a.description || '').toLowerCase().includes(q))
        .map((a) => ({ value: a.name, label: a.name, note: a.description || '' }));
    } else if (typed.query) {
      try {
        const res = await call('/api/vantrel/files/search?q=' + encodeURIComponent(typed.query));
        found = (res || []).filter((f) => !f.is_dir).map((f) => ({ value: f.path, label: f.path, note: '' }));
      } catch (e) {
        found = [];
      }
      if (seq !== asked) return;
    }
    // Paths with white space would end the mention early.
    items = found.filter((it) => !/\s/.test(it.value)).slice(0, MAX_SHOWN);
    active = 0;
    if (current) draw();
  };

  input.addEventListener('input', update);
  input.addEventListener('click', update);
  input.addEventListener('blur', close);
  // Registered before the box's own keys: while the list is open, Enter
  // picks instead of sending.
  input.addEventListener('keydown', (e) => {
    if (list.hidden) return;
    if (e.key === 'Escape') {
      close();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (!items.length) return;
      active = (active + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
      draw();
    } else if ((e.key === 'Enter' || e.key === 'Tab') && !e.isComposing) {
      if (!items.length) return;
      pick(active);
    } else {
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
  });
  return { close, get open() { return !list.hidden; } };
}
