// How the updater's values read: ages, sizes, days, percentages, release notes as paragraphs and
// lists, and the update log's entries and groups. Notes are only ever text nodes.
import { doc, el } from './env.js';

export function ago(seconds, nowMs = Date.now()) {
  const age = Math.max(0, nowMs / 1000 - Number(seconds));
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.round(age / 60)} min ago`;
  if (age < 86400) return `${Math.round(age / 3600)} h ago`;
  return new Date(Number(seconds) * 1000).toLocaleDateString();
}

export const mb = (bytes) => `${(Number(bytes) / 1048576).toFixed(1)} MB`;

export function day(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  if (!m) return '';
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleDateString();
}

export const percent = (done, total) => Math.floor((Number(done) / Number(total)) * 100);

// "Downloading… 42%" with a known size, else the amount so far.
export function downloading(progress) {
  if (!progress) return 'Downloading…';
  return progress.total ? `Downloading… ${percent(progress.done, progress.total)}%` : `Downloading… ${mb(progress.done)}`;
}

// Blocks split at blank lines; "- " lines become list items, other lines join one paragraph.
export function notesEl(text) {
  const box = el('div', { class: 'upd-notes' });
  const lines = String(text || '').replace(/\r\n?/g, '\n').split('\n');
  let para = null;
  let list = null;
  const endBlock = () => { para = null; list = null; };
  for (const raw of lines) {
    if (/^[ \t]*$/.test(raw)) { endBlock(); continue; }
    const line = raw.trim();
    if (line.startsWith('- ')) {
      para = null;
      if (!list) { list = el('ul'); box.append(list); }
      list.append(el('li', null, line.slice(2).trim()));
    } else {
      list = null;
      if (!para) { para = el('p'); box.append(para); } else para.append(doc.createElement('br'));
      para.append(doc.createTextNode(line));
    }
  }
  if (!box.childNodes.length) box.append(el('p', { class: 'upd-no-notes' }, 'No notes for this version.'));
  return box;
}

function entryEl(release, badge) {
  const article = el('article', { class: 'upd-entry', 'data-version': release.version });
  const head = el('div', { class: 'upd-entry-head' });
  head.append(el('h4', null, `Ombrel Terminal ${release.version}`));
  if (badge) head.append(el('span', { class: 'upd-badge' }, badge));
  const when = day(release.date);
  if (when) head.append(el('span', { class: 'upd-date' }, when));
  article.append(head);
  if (release.notes !== undefined) article.append(notesEl(release.notes));
  return article;
}

function groupEl(title, entries, accent) {
  const group = el('section', { class: accent ? 'upd-group upd-group-available' : 'upd-group' });
  group.append(el('h3', { class: 'upd-group-title' }, title));
  for (const entry of entries) group.append(entry);
  return group;
}

// mode "available": only what an update brings; "whatsnew": this update and the new ones first.
export function logEl(log, mode) {
  const box = el('div', { class: 'upd-log' });
  const available = (log.available || []).map((r) => entryEl(r, 'Available'));
  if (available.length) box.append(groupEl('Available', available, true));
  if (mode === 'available') return box;
  const installed = log.installed ? entryEl(log.installed, 'Installed')
    : entryEl({ version: log.current }, 'Installed');
  const fresh = (log.new || []).map((r) => entryEl(r));
  const past = (log.past || []).map((r) => entryEl(r));
  if (mode === 'whatsnew') {
    box.append(groupEl('New in this update', [installed, ...fresh]));
    if (past.length) box.append(groupEl('Past updates', past));
  } else {
    box.append(groupEl('Installed', [installed]));
    if (fresh.length + past.length) box.append(groupEl('Past updates', [...fresh, ...past]));
  }
  return box;
}
