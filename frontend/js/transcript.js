// What a conversation shows: the user's messages, each agent's reply with
// its reasoning, tool calls with their results, and the approval and
// question dialogs of a stopped turn. Saved history and live events go
// through the same calls, so a session looks the same either way.
import { clear, el } from './dom.js';
import { StreamingMarkdown, copyButton } from './markdown.js';

// Where an attached file's text begins in a user's message (chat.js).
const ATTACHED = /\n\n附件「([^」\n]+)」：\n\n/;

const DECISIONS = [['拒绝', 0], ['允许一次', 1], ['始终允许此项', 2], ['允许全部同类', 3]];

// Characters a user can't see or that hide the text around them: controls
// other than the line break, format characters (direction marks, zero-width
// characters, tag characters), blanks other than the plain space, and the
// fillers that render as nothing. A stop's card shows each as \u{XXXX}, so
// what the user approves or answers is what they read.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zs}\p{Zl}\p{Zp}\u{E0000}-\u{E007F}\u115F\u1160\u3164\uFFA0\u2800]/gu;

export function revealHidden(text) {
  return String(text ?? '').replace(HIDDEN, (c) => (c === ' ' || c === '\n' ? c
    : '\\u{' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '}'));
}

function optionLabel(o) {
  if (typeof o === 'string') return o;
  return (o && (o.label || o.value)) || '';
}

export class Transcript {
  // answer(frame): sends the user's answer to a stop.
  constructor(root, answer) {
    this.root = root;
    this.answer = answer;
    // Stops already answered, by interrupt_seq (unique in the backend's
    // life), kept across sessions shown in this view.
    this.answered = new Set();
    this.reset();
  }

  reset() {
    clear(this.root);
    this.waiting = null;  // the line shown until the turn's first event
    this.block = null;  // the agent reply receiving text
    this.cards = new Map();  // tool call cards by id and by ref
    this.dialogs = new Map();  // open dialogs by interrupt_seq
    // What each live model stream added, by its stream base, so that a try
    // the model is asked for again can be taken back: texts and reasoning
    // with where the stream's part of them began, and its tool call cards.
    this.streams = new Map();
  }

  stick() {
    const r = this.root;
    return r.scrollHeight - r.scrollTop - r.clientHeight < 80;
  }

  add(node) {
    const stick = this.stick();
    this.root.append(node);
    if (stick) this.root.scrollTop = this.root.scrollHeight;
    return node;
  }

  // The user's own words stay plain text.
  // The log goes to its end with them, wherever the user had scrolled.
  user(text, files = []) {
    this.block = null;
    this.add(el('div', { class: 'msg user' }, el('div', { class: 'text', text }),
                files.length ? el('div', { class: 'msg-files', text: '附件：' + files.join('、') }) : null,
                el('div', { class: 'msg-tools' }, copyButton(() => text))));
    this.root.scrollTop = this.root.scrollHeight;
  }

  notice(text, kind = 'notice') {
    this.block = null;
    return this.add(el('div', { class: 'line ' + kind, text }));
  }

  error(text) {
    return this.notice(text || '出错了', 'error');
  }

  // A turn that failed: what went wrong and what to do about it.
  failure(text, hint, action) {
    this.block = null;
    return this.add(el('div', { class: 'turn-error', role: 'alert' },
                       el('div', { class: 'turn-error-title', text: '本轮对话失败' }),
                       el('div', { class: 'turn-error-text', text: text || '出错了' }),
                       hint ? el('div', { class: 'turn-error-hint', text: hint }) : null,
                       action || null));
  }

  // The reply block of `agent`, opened anew after anything else was shown.
  reply(agent) {
    const name = agent || '';
    if (!this.block || this.block.agent !== name) {
      const block = { agent: name, node: null, reasoning: null, text: null, texts: [] };
      // Copies what the reply said (its texts' Markdown source).
      const copy = copyButton(() => block.texts.map((t) => t.source).join('\n\n'));
      const head = el('div', { class: 'agent-name' }, el('span', { text: name || '助手' }), copy);
      block.node = el('div', { class: 'msg agent' }, head);
      this.block = block;
      this.add(block.node);
    }
    return this.block;
  }

  reasoning(agent, text, stream) {
    if (!text) return;
    const b = this.reply(agent);
    if (!b.reasoning || b.text) {
      const body = el('div', { class: 'reasoning-text' });
      b.reasoning = el('details', { class: 'reasoning' },
                       el('summary', { text: '思考过程' }), body);
      b.reasoning.body = body;
      b.text = null;
      b.node.append(b.reasoning);
    }
    const body = b.reasoning.body;
    this.mark(stream, 'reasoning', body, () => ({ block: b, from: body.textContent.length }));
    this.follow(() => { body.textContent += text; });
  }

  text(agent, text, stream) {
    if (!text) return;
    const b = this.reply(agent);
    if (!b.text) {
      const node = el('div', { class: 'text' });
      b.text = new StreamingMarkdown(node);
      b.text.wrap = (render) => this.follow(render);
      b.texts.push(b.text);
      b.node.append(node);
    }
    const md = b.text;
    this.mark(stream, 'text', md, () => ({ block: b, from: md.source.length }));
    md.append(text);
  }

  // Notes, once per stream and part, where the stream's share of it begins.
  mark(stream, kind, part, start) {
    if (!stream) return;
    let parts = this.streams.get(stream);
    if (!parts) this.streams.set(stream, (parts = []));
    if (!parts.some((p) => p.part === part)) parts.push({ kind, part, ...start() });
  }

  // Takes back all a stream showed: a try of a model call that was cut
  // and is asked for again. A reply left with nothing but its name goes.
  retract(stream) {
    const parts = this.streams.get(stream) || [];
    this.streams.delete(stream);
    for (const p of parts.reverse()) {
      const b = p.block;
      if (p.kind === 'text') {
        p.part.source = p.part.source.slice(0, p.from);
        if (p.part.source) {
          p.part.flush();
        } else {
          p.part.node.remove();
          b.texts = b.texts.filter((t) => t !== p.part);
          if (b.text === p.part) b.text = null;
        }
      } else if (p.kind === 'reasoning') {
        p.part.textContent = p.part.textContent.slice(0, p.from);
        if (!p.part.textContent) {
          p.part.parentNode.remove();
          if (b.reasoning && b.reasoning.body === p.part) b.reasoning = null;
        }
      } else {
        p.part.node.remove();
        for (const [key, card] of this.cards) if (card === p.part) this.cards.delete(key);
      }
      if (b && b.node.childElementCount <= 1) {
        b.node.remove();
        if (this.block === b) this.block = null;
      }
    }
  }

  // Makes a change; a log that was at its end stays there. Measured before
  // the change: a long result would otherwise look like the user scrolled up.
  follow(change) {
    const stick = this.stick();
    change();
    if (stick) this.root.scrollTop = this.root.scrollHeight;
  }

  // One card per tool call, found again by its id or its reference.
  toolCall(call, agent, stream) {
    const known = (call.id && this.cards.get(call.id)) || (call.ref && this.cards.get(call.ref));
    let card = known;
    if (!card) {
      const title = el('div', { class: 'tool-title' });
      const args = el('pre', { class: 'tool-args' });
      const result = el('pre', { class: 'tool-result', hidden: true });
      const node = el('div', { class: 'tool-call', dataset: { agent: agent || '' } }, title, args,
                      result);
      card = { node, title, args, result, resultText: '' };
      this.block = null;
      this.add(node);
      this.mark(stream, 'card', card, () => ({}));
    }
    const name = call.display_name || call.name || '';
    if (name) card.title.textContent = '调用工具：' + name;
    if (call.name) card.node.dataset.tool = call.name;
    if (call.arguments !== undefined) this.follow(() => { card.args.textContent = formatArgs(call.arguments); });
    if (call.id) this.cards.set(call.id, card);
    if (call.ref) this.cards.set(call.ref, card);
    return card;
  }

  findCard(ev) {
    return (ev.tool_call_id && this.cards.get(ev.tool_call_id)) ||
        (ev.tool_call_ref && this.cards.get(ev.tool_call_ref)) || null;
  }

  // Arguments as the model writes them; the finished call replaces them.
  toolArgs(ev) {
    const card = this.findCard(ev);
    if (!card || !ev.content) return;
    this.follow(() => { card.args.textContent += ev.content; });
  }

  // A result replaces what its chunks showed; a chunk adds to it.
  toolResult(ev, chunk) {
    let card = this.findCard(ev);
    if (!card) card = this.toolCall({ id: ev.tool_call_id, ref: ev.tool_call_ref, name: ev.tool_name });
    this.follow(() => {
      card.resultText = chunk ? card.resultText + (ev.content || '') : (ev.content || '');
      card.result.textContent = formatArgs(card.resultText);
      card.result.hidden = false;
      card.node.classList.add('done');
    });
    this.block = null;
  }

  // A stop of the turn: buttons that answer it with its own number, so a
  // late click never answers a later stop. Shown once per number.
  approval(ev, live = true) {
    const facts = approvalFacts(ev.message || '');
    return this.dialog(ev, 'approval', ev.message || '需要您的确认', (box) => {
      if (facts) {
        box.body.replaceChildren(
          el('div', { class: 'dialog-text', text: revealHidden(facts.title) }),
          el('dl', { class: 'approval-facts' },
             facts.command ? [el('dt', { text: '命令' }), el('dd', {}, el('code', { class: 'approval-command', text: revealHidden(facts.command) }))] : null,
             el('dt', { text: '原因' }), el('dd', { class: 'approval-reason', text: revealHidden(facts.reason || '模型未说明原因') }),
             el('dt', { text: '风险' }), el('dd', { class: 'approval-risk risk-' + facts.tone, text: revealHidden(facts.risk) })));
      }
      for (const [label, decision] of DECISIONS) {
        box.actions.append(el('button', {
          type: 'button',
          class: decision === 0 ? 'secondary' : '',
          dataset: { decision: String(decision) },
          text: label,
          onclick: () => this.respond(ev, box, { type: 'approval', decision }),
        }));
      }
    }, live);
  }

  ask(ev, live = true) {
    return this.dialog(ev, 'ask', ev.question || '', (box) => {
      const options = Array.isArray(ev.options) ? ev.options.map(optionLabel).filter(Boolean) : [];
      const picks = [];
      for (const label of options) {
        if (ev.multi_select) {
          const check = el('input', { type: 'checkbox', value: label });
          picks.push(check);
          box.body.append(el('label', { class: 'pick' }, check, revealHidden(label)));
        } else {
          box.actions.append(el('button', {
            type: 'button', text: revealHidden(label),
            onclick: () => this.respond(ev, box, { type: 'ask_response', ask_selected: [label] }),
          }));
        }
      }
      const free = el('input', { type: 'text', class: 'free', placeholder: '或输入回答…' });
      box.body.append(free);
      box.actions.append(el('button', {
        type: 'button', text: '提交',
        onclick: () => this.respond(ev, box, {
          type: 'ask_response',
          ask_selected: picks.filter((p) => p.checked).map((p) => p.value),
          ask_free_text: free.value,
        }),
      }));
    }, live);
  }

  dialog(ev, kind, text, fill, live) {
    const seq = ev.interrupt_seq;
    if (seq !== undefined && this.dialogs.has(seq)) return this.dialogs.get(seq);
    this.block = null;
    const body = el('div', { class: 'dialog-body' }, el('div', { class: 'dialog-text', text: revealHidden(text) }));
    const actions = el('div', { class: 'dialog-actions' });
    const node = el('div', { class: 'dialog ' + kind, role: 'dialog', dataset: { seq: String(seq ?? '') } },
                    el('div', { class: 'dialog-title', text: kind === 'ask' ? '需要您的回答' : '需要审批' }),
                    body, actions);
    const box = { node, body, actions };
    fill(box);
    if (seq !== undefined) this.dialogs.set(seq, box);
    if (!live || this.answered.has(seq)) this.closeDialog(box);
    this.add(node);
    return box;
  }

  respond(ev, box, frame) {
    this.closeDialog(box);
    const chosen = frame.type === 'approval' ? DECISIONS.find(([, d]) => d === frame.decision)?.[0]
      : [...(frame.ask_selected || []), frame.ask_free_text].filter(Boolean).join('、');
    if (chosen) box.node.append(el('div', { class: 'dialog-answer', text: '已选择：' + chosen }));
    if (ev.interrupt_seq !== undefined) this.answered.add(ev.interrupt_seq);
    this.answer({ ...frame, interrupt_seq: ev.interrupt_seq });
  }

  closeDialog(box) {
    box.node.classList.add('closed');
    box.node.querySelectorAll('button, input').forEach((x) => { x.disabled = true; });
  }

  // The turn is over (or a new one began): no open stop takes clicks.
  closeDialogs() {
    for (const box of this.dialogs.values()) this.closeDialog(box);
  }

  // A saved message of the session's history.
  historyMessage(m, userName) {
    const agent = m.agent_name || '';
    if (agent === userName) {
      const text = (m.events || []).filter((e) => e.type === 'text').map((e) => e.content || '').join('');
      const parts = (m.contents || []).filter((p) => p.type === 'text').map((p) => p.text || '');
      // Attached files follow the user's words in the text, each under its
      // name (chat.js); an image part has no name.
      const said = text || parts.join('\n');
      const mark = said.search(ATTACHED);
      const files = [...said.matchAll(new RegExp(ATTACHED, 'g'))].map((x) => x[1]);
      for (const p of m.contents || []) if (p.type === 'image_base64' || p.type === 'image_url') files.push('图片');
      this.user(mark >= 0 ? said.slice(0, mark) : said, files);
      return;
    }
    this.block = null;
    for (const e of m.events || []) {
      switch (e.type) {
        case 'reasoning': this.reasoning(agent, e.content); break;
        case 'text': this.text(agent, e.content); break;
        case 'tool_call': {
          const tc = e.tool_call || {};
          this.toolCall(tc, agent);
          if (tc.result) this.toolResult({ tool_call_id: tc.id, tool_call_ref: tc.ref, content: tc.result }, false);
          break;
        }
        case 'error': this.error(e.content); break;
        case 'action': {
          const a = e.action || {};
          const label = ACTION_LABELS[a.action_type];
          if (label) this.notice(label + (a.content ? '：' + a.content : ''));
          break;
        }
        default: break;
      }
    }
  }
}

const ACTION_LABELS = {
  approval_required: '需要审批',
  approval_decision: '审批结果',
  ask_questions: '提问',
  ask_response: '回答',
  transfer: '转交',
  context_compress: '上下文已压缩',
  turn_cancelled: '已取消',
  turn_cut: '已中断',
};

const RISK_TONES = { 危险: 'high', 高: 'high', 严重: 'high', 中等: 'medium', 中: 'medium', 低: 'low', 安全: 'low' };

// An approval notice of a command: "title\n  命令: …\n  原因: …\n  风险等级: …
// \n  风险描述: …\n  风险详情: …". Null for a notice of another shape,
// which is then shown as it came.
function approvalFacts(message) {
  const lines = message.split('\n');
  const facts = {};
  for (const line of lines.slice(1)) {
    // Only plain blanks are trimmed: a value's other white space is shown.
    const m = line.match(/^[ \t]*(命令|原因|风险等级|风险描述|风险详情)[ \t]*[:：][ \t]?(.*)$/s);
    if (m) facts[m[1]] = m[2].replace(/^[ \t]+|[ \t]+$/g, '');
  }
  if (!('命令' in facts) && !('原因' in facts)) return null;
  const level = facts['风险等级'] || '';
  const tone = Object.entries(RISK_TONES).find(([k]) => level.includes(k))?.[1] || 'medium';
  const said = [facts['风险描述'], facts['风险详情']].filter(Boolean).join('：');
  const fallback = { high: '此命令可能修改或删除文件、改动系统，请确认后再允许。',
    medium: '此命令可能带来影响，请确认后再允许。', low: '此命令风险较低。' }[tone];
  return {
    title: lines[0].replace(/^[ \t]+|[ \t]+$/g, '') || '需要审批',
    command: facts['命令'] || '',
    reason: facts['原因'] || '',
    tone,
    risk: (level ? level + '风险' : '') + (said ? (level ? '：' : '') + said : (level ? '。' : '') + fallback),
  };
}

function formatArgs(raw) {
  if (typeof raw !== 'string') return JSON.stringify(raw, null, 2);
  try {
    return JSON.stringify(JSON.parse(raw), null, 2);
  } catch (e) {
    return raw;
  }
}
