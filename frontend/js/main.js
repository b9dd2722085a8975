// The window's views and the switch between them (by the address's hash, so
// a reload stays on the same view).
import './app.js';
import { mountAbout } from './about.js';
import { mountAgents } from './agents.js';
import { mountChannels } from './channels.js';
import { mountChat, openSession } from './chat.js';
import { mountFiles } from './files.js';
import { mountMemories, mountSchedules, mountSkills, mountStatus } from './lists.js';
import { mountSessions } from './sessions.js';
import { mountSettings } from './settings.js';
import { mountTemplates } from './templates.js';
import { mountWikis } from './wikis.js';
import { mountToolbox } from './toolbox.js';
import { themeSelects } from './dropdown.js';

themeSelects();

const views = document.getElementById('views');
const shown = new Map();
const mounts = {
  chat: mountChat,
  sessions: mountSessions,
  files: mountFiles,
  agents: mountAgents,
  schedules: mountSchedules,
  memories: mountMemories,
  skills: mountSkills,
  templates: mountTemplates,
  wikis: mountWikis,
  channels: mountChannels,
  toolbox: mountToolbox,
  status: mountStatus,
  settings: mountSettings,
  about: mountAbout,
};

function show(name) {
  if (!mounts[name]) name = 'chat';
  if (!shown.has(name)) {
    const holder = document.createElement('div');
    holder.className = 'view-holder';
    holder.dataset.view = name;
    views.append(holder);
    shown.set(name, holder);
    mounts[name](holder);
  }
  for (const [key, holder] of shown) holder.hidden = key !== name;
  // Each view reads what it lists on this, the first showing included.
  for (const b of document.querySelectorAll('#nav [data-view]')) {
    b.classList.toggle('active', b.dataset.view === name);
  }
  window.dispatchEvent(new CustomEvent('vantrel:view', { detail: name }));
}

export function go(name) {
  if (location.hash !== '#' + name) location.hash = name;
  else show(name);
}

document.getElementById('nav').addEventListener('click', (e) => {
  const b = e.target.closest('[data-view]');
  if (b) go(b.dataset.view);
});
window.addEventListener('hashchange', () => show(location.hash.slice(1)));
// Opening a session from the list switches to the chat.
window.addEventListener('vantrel:open-session', (e) => {
  go('chat');
  openSession(e.detail);
});
// The chat always runs: its socket follows turns whatever view is shown.
show('chat');
show(location.hash.slice(1) || 'chat');
