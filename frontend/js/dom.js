// Building the page from data: every text goes in through textContent, so
// whatever a model, a tool or a file says is shown, never run as markup.
// Rendered Markdown (markdown.js) is the one innerHTML, and it is sanitised.
// Scrolls `list` just enough to show its child `item` (scrollIntoView
// would move every scrolled box around it as well).
export function showInList(list, item) {
  if (!item) return;
  const l = list.getBoundingClientRect();
  const r = item.getBoundingClientRect();
  if (r.top < l.top) list.scrollTop -= l.top - r.top;
  else if (r.bottom > l.bottom) list.scrollTop += r.bottom - l.bottom;
}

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

// What failed, said in Chinese, with the lower layer's own text kept as the
// cause: the API and the services below it answer in English ("duplicate
// model name", `Post "…": Failed to connect`), and a user needs to know what
// to do about it. The first matching row gives the sentence.
const CAUSES = [
  [/duplicate model name/i, '已有同名的模型：请换一个名称，或直接在已有的那个模型中修改'],
  [/allow_from is empty/i, '渠道还没有允许的发送者，不会接收任何消息：请在「设置」的「渠道」中填写允许的发送者 ID'],
  [/failed to connect|couldn'?t connect|could not connect|connection refused|could not resolve|resolve host|timed? ?out|timeout was reached|failed to fetch|networkerror|load failed/i,
    '无法连接到服务：请检查地址是否正确、服务是否已启动、网络是否通畅'],
  [/\b401\b|unauthori[sz]ed|invalid api key|incorrect api key|api key/i, 'API Key 无效或缺失：请检查 API Key'],
  [/\b403\b|forbidden|permission denied/i, '没有权限：请检查账号或 Key 的权限'],
  [/\b404\b|not found|no such/i, '找不到请求的内容：它可能已被删除'],
  [/\b429\b|rate limit|too many requests/i, '请求过于频繁：请稍后再试'],
  [/\b5\d\d\b|internal server error|bad gateway|service unavailable/i, '服务暂时出错：请稍后再试'],
  [/not configured|not set\b|is required|missing/i, '还缺少必要的设置：请先在相应的设置中填写'],
  [/request failed|^(get|post|put|delete) /i, '请求失败：请检查地址和网络后重试'],
];
const HAN = /[\u3400-\u9fff]/;

// The cause in Chinese: a text that is Chinese already stays as it is.
export function explain(err) {
  const detail = String(err instanceof Error ? err.message : (err ?? '')).trim();
  if (!detail) return '出现未知错误，请重试';
  if (HAN.test(detail)) return detail;
  const row = CAUSES.find(([re]) => re.test(detail));
  return `${row ? row[1] : '服务返回了错误'}。原因：${detail}`;
}

// "保存失败：<what to do>。原因：<the cause as given>".
export function failText(action, err) {
  return `${action}：${explain(err)}`;
}

export function toastError(action, err) {
  toast(failText(action, err), 'error');
}
