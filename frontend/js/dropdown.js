// The page's drop-down control: every select gets a themed button and list
// in front of it, while the select itself stays in the document (hidden)
// and holds the value: code reading or setting `value` and listening for
// "change" works on the select as before. Keys: the arrows move (and open),
// Enter or Space picks, Esc closes, a typed letter jumps to the next option
// starting with it.
import { el, showInList } from './dom.js';

const themed = new WeakSet();
const native = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value');
const nativeIndex = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'selectedIndex');
let lastID = 0;

export function themeSelect(sel) {
  if (themed.has(sel) || sel.multiple) return;
  themed.add(sel);
  const listID = 'dropdown-list-' + (++lastID);
  const button = el('button', {
    type: 'button', class: 'dropdown-button', title: sel.title || '',
    'aria-haspopup': 'listbox', 'aria-expanded': 'false', 'aria-controls': listID,
  });
  const list = el('ul', { id: listID, class: 'dropdown-list', role: 'listbox', hidden: true });
  const box = el('span', { class: 'dropdown' }, button, list);
  if (sel.id) box.dataset.for = sel.id;
  sel.insertAdjacentElement('afterend', box);
  sel.classList.add('dropdown-native');
  sel.tabIndex = -1;
  let active = -1;

  const options = () => [...sel.options];
  const label = () => {
    const o = sel.options[sel.selectedIndex];
    button.textContent = o ? o.textContent : '';
    button.disabled = sel.disabled;
    box.hidden = sel.hidden;
  };
  const draw = () => {
    list.replaceChildren(...options().map((o, i) => el('li', {
      class: 'dropdown-option' + (i === active ? ' active' : '') + (i === sel.selectedIndex ? ' selected' : ''),
      role: 'option', title: o.title || '', dataset: { value: o.value }, text: o.textContent,
      'aria-selected': String(i === sel.selectedIndex),
      // On press: a click would take the focus from the button first.
      onmousedown: (e) => { e.preventDefault(); choose(i); },
    })));
    showInList(list, list.children[active]);
  };
  const open = () => {
    if (sel.disabled) return;
    active = sel.selectedIndex;
    list.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    draw();
  };
  const close = () => {
    list.hidden = true;
    button.setAttribute('aria-expanded', 'false');
  };
  const choose = (i) => {
    close();
    if (i < 0 || i >= sel.options.length) return;
    if (i !== sel.selectedIndex) {
      nativeIndex.set.call(sel, i);
      label();
      sel.dispatchEvent(new Event('input', { bubbles: true }));
      sel.dispatchEvent(new Event('change', { bubbles: true }));
    }
  };
  const move = (step) => {
    const n = sel.options.length;
    if (!n) return;
    if (list.hidden) open();
    active = Math.min(n - 1, Math.max(0, (active < 0 ? sel.selectedIndex : active) + step));
    draw();
  };

  button.addEventListener('click', () => (list.hidden ? open() : close()));
  button.addEventListener('blur', close);
  button.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown') move(1);
    else if (e.key === 'ArrowUp') move(-1);
    else if (e.key === 'Home' && !list.hidden) move(-sel.options.length);
    else if (e.key === 'End' && !list.hidden) move(sel.options.length);
    else if ((e.key === 'Enter' || e.key === ' ') && !list.hidden) choose(active);
    else if (e.key === 'Escape' && !list.hidden) close();
    else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== ' ') {
      // The next option after the active one whose text starts with the letter.
      const all = options();
      const from = list.hidden ? sel.selectedIndex : active;
      const key = e.key.toLowerCase();
      for (let k = 1; k <= all.length; k++) {
        const i = (from + k) % all.length;
        if (all[i].textContent.trim().toLowerCase().startsWith(key)) {
          if (list.hidden) choose(i);
          else { active = i; draw(); }
          break;
        }
      }
    } else return;
    e.preventDefault();
  });

  // What the code sets on the select shows on the button.
  Object.defineProperty(sel, 'value', {
    configurable: true,
    get() { return native.get.call(this); },
    set(v) { native.set.call(this, v); label(); },
  });
  Object.defineProperty(sel, 'selectedIndex', {
    configurable: true,
    get() { return nativeIndex.get.call(this); },
    set(v) { nativeIndex.set.call(this, v); label(); },
  });
  sel.addEventListener('change', label);
  new MutationObserver(() => { label(); if (!list.hidden) draw(); })
    .observe(sel, { childList: true, subtree: true, attributes: true, characterData: true });
  label();
}

// Every select in the document, now and as views add them.
export function themeSelects(root = document.body) {
  for (const s of root.querySelectorAll('select')) themeSelect(s);
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        if (n.tagName === 'SELECT') themeSelect(n);
        else for (const s of n.querySelectorAll('select')) themeSelect(s);
      }
    }
  }).observe(root, { childList: true, subtree: true });
}
