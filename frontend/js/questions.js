// The column over the questions asked in the chat: one line per user
// message of the log, in order; a click scrolls to it, and the one the log
// shows at its top (or the last one once scrolled to the end) is marked;
// a question clicked stays marked until the user scrolls the log.
import { el } from './dom.js';

const LABEL_CHARS = 40;

export function mountQuestions(log) {
  const list = el('ol', { id: 'question-list', class: 'question-list' });
  const nav = el('nav', { id: 'question-nav', class: 'question-nav', hidden: true },
                 el('div', { class: 'chat-side-title', text: '提问' }), list);
  let messages = [];
  let chosen = null;  // the question clicked, while the user has not scrolled since

  const mark = () => {
    let current = -1;
    if (chosen !== null && chosen < messages.length) {
      current = chosen;
    } else if (messages.length) {
      const top = log.getBoundingClientRect().top;
      const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 2;
      if (atEnd) {
        current = messages.length - 1;
      } else {
        // The last question whose top is at or above the log's upper part.
        current = 0;
        messages.forEach((m, i) => { if (m.getBoundingClientRect().top - top <= log.clientHeight / 3) current = i; });
      }
    }
    [...list.children].forEach((li, i) => li.classList.toggle('current', i === current));
  };

  const draw = () => {
    const had = messages.length;
    messages = [...log.querySelectorAll('.msg.user')];
    // A new question (or another session) ends the pick.
    if (messages.length !== had) chosen = null;
    list.replaceChildren(...messages.map((m, i) => {
      const said = (m.querySelector('.text')?.textContent || '').trim().replace(/\s+/g, ' ');
      return el('li', {
        class: 'question', title: said, dataset: { index: String(i) },
        text: said.length > LABEL_CHARS ? said.slice(0, LABEL_CHARS) + '…' : said || '（附件）',
        onclick: () => {
          // The log alone scrolls: scrollIntoView would move the views around it too.
          log.scrollTop += m.getBoundingClientRect().top - log.getBoundingClientRect().top - 8;
          chosen = i;
          mark();
        },
      });
    }));
    nav.hidden = messages.length === 0;
    mark();
  };

  // Whatever draws the log (history, a new turn, earlier messages) is
  // followed; only changes of the log's own children redraw.
  new MutationObserver(draw).observe(log, { childList: true });
  log.addEventListener('scroll', mark, { passive: true });
  const userScrolled = () => { chosen = null; };
  for (const type of ['wheel', 'touchmove', 'keydown', 'pointerdown']) log.addEventListener(type, userScrolled, { passive: true });
  return nav;
}
