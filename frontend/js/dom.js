// Building the page from data: every text goes in through textContent, so
// whatever a model, a tool or a file says is shown, never run as markup.
// Rendered Markdown (markdown.js) is the one innerHTML, and it is sanitised.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) {
      // Handlers are functions only: a text here would be run as script.
      if (typeof value === 'function') node.addEventListener(key.slice(2), value);
    } else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

// A short-lived message at the bottom of the window.
export function toast(text, kind = 'info') {
  let box = document.getElementById('toasts');
  if (!box) {
    box = el('div', { id: 'toasts' });
    document.body.append(box);
  }
  const item = el('div', { class: 'toast ' + kind, role: 'status', text });
  box.append(item);
  setTimeout(() => item.remove(), 4000);
}

// Files dropped on `node` go to take(files); the node is marked while
// something is dragged over it.
export function dropTarget(node, take) {
  node.addEventListener('dragover', (e) => { e.preventDefault(); node.classList.add('dropping'); });
  node.addEventListener('dragleave', () => node.classList.remove('dropping'));
  node.addEventListener('drop', (e) => {
    e.preventDefault();
    node.classList.remove('dropping');
    take([...(e.dataTransfer?.files || [])]);
  });
}

// A button for what cannot be undone: the first click arms it (its text
// asks again), a second within a few seconds runs act(); a failed act()
// frees the button again.
export function confirmButton(attrs, label, armedLabel, act) {
  const b = el('button', { type: 'button', class: 'danger', ...attrs, text: label });
  let timer = null;
  b.addEventListener('click', async () => {
    if (!b.classList.contains('armed')) {
      b.classList.add('armed');
      b.textContent = armedLabel;
      timer = setTimeout(() => { b.classList.remove('armed'); b.textContent = label; }, 4000);
      return;
    }
    clearTimeout(timer);
    b.disabled = true;
    try {
      await act();
    } catch (e) {
      b.disabled = false;
      b.classList.remove('armed');
      b.textContent = label;
    }
  });
  return b;
}
