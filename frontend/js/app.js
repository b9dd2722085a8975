// The application's shell, in the desktop window and in a browser: every API
// call carries the stored login token, and an expired login sends the user
// back to the login page.
const TOKEN_KEY = 'ql_token';

// The desktop window's page comes from its own scheme; the backend it talks
// to is the local service (its address given by the window, 127.0.0.1:8215
// unless started with --addr). A browser page talks to the server that sent it.
export const API_BASE = window.IS_DESKTOP ? (window.VANTREL_API_BASE || 'http://127.0.0.1:8215') : window.location.origin;

export function authHeaders(headers = {}) {
  const token = localStorage.getItem(TOKEN_KEY);
  return token ? { ...headers, Authorization: 'Bearer ' + token } : headers;
}

// Forgets the stored login: the token for the calls and the pages' cookie.
function forgetLogin() {
  localStorage.removeItem(TOKEN_KEY);
  document.cookie = TOKEN_KEY + '=; path=/; max-age=0; SameSite=Lax';
}

// A full-window notice over the page with a way to the login page.
function loginNotice(id, text) {
  if (document.getElementById(id)) return;
  const overlay = document.createElement('div');
  overlay.className = 'overlay';
  overlay.id = id;
  const card = document.createElement('div');
  card.className = 'card';
  const title = document.createElement('h1');
  title.textContent = text;
  const button = document.createElement('button');
  button.textContent = '重新登录';
  button.addEventListener('click', () => { window.location.href = '/login'; });
  card.append(title, button);
  overlay.append(card);
  document.body.append(overlay);
}

function showExpired() {
  forgetLogin();
  loginNotice('login-expired', '登录已过期');
}

// A saved change of the login (user name, password, secret or the switch)
// ends every token the server gave before: the page says so, forgets its
// own and opens the login page.
export function loginChanged() {
  forgetLogin();
  loginNotice('login-changed', '认证配置已变更，请重新登录');
  setTimeout(() => { window.location.href = '/login'; }, 1500);
}

// A request to the backend with the login token; a 401 ends the login.
export async function authFetch(url, options = {}) {
  const res = await fetch(url, { ...options, headers: authHeaders(options.headers) });
  if (res.status === 401) {
    showExpired();
    throw new Error('unauthorized');
  }
  return res;
}

export async function api(path, options = {}) {
  return (await authFetch(API_BASE + path, options)).json();
}

export function socketURL(path = '/ws') {
  const base = new URL(API_BASE);
  const scheme = base.protocol === 'https:' ? 'wss:' : 'ws:';
  const token = localStorage.getItem(TOKEN_KEY);
  const query = token ? '?token=' + encodeURIComponent(token) : '';
  return scheme + '//' + base.host + path + query;
}

// A browser signed in has a way out; the desktop window has no login.
const logout = document.getElementById('logout');
if (logout && !window.IS_DESKTOP && localStorage.getItem(TOKEN_KEY)) {
  logout.hidden = false;
  logout.addEventListener('click', () => {
    forgetLogin();
    window.location.href = '/login';
  });
}

api('/api/vantrel/version')
  .then((body) => {
    const info = body.data || {};
    const el = document.getElementById('version');
    if (el) el.textContent =
        [info.version, info.buildDate].filter(Boolean).join(' · ');
  })
  .catch(() => {});

// Characters a user can't see or that hide the text around them (controls
// other than the line break, format characters, blanks other than the plain
// space, fillers), written as \u{XXXX} in a stop's card so that what the user
// approves or answers is what they read.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zs}\p{Zl}\p{Zp}\u{E0000}-\u{E007F}\u115F\u1160\u3164\uFFA0\u2800]/gu;

export function revealHidden(text) {
  return String(text ?? '').replace(HIDDEN, (c) => (c === ' ' || c === '\n' ? c
    : '\\u{' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '}'));
}
