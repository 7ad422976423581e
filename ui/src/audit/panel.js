// The Audit log panel: the dialog with its tabs, toolbar, table, details pane and footer, its
// opening and closing, and the panel's own keys. Every value from the core enters as text.

import {
  COLUMNS, DETAIL_TITLES, KINDS, TAB_TITLES, countText, detailAction, detailPairs, emptyText, moreHidden,
  rowLabel, rowMarks,
} from './columns.js';
import { doc, el, frame } from './env.js';
import { hostSource as hostSourceOf } from './format.js';
import { clearFooter, footerBox, readFooter } from './footer.js';
import { refresh, searchChanged, startPoll, stopPoll } from './refresh.js';
import { PAGE_SIZE, state } from './state.js';
import { attachPanel, ui } from './view.js';

const SELECTS = [
  { key: 'session', label: 'Session', options: [['', 'All sessions']] },
  { key: 'protocol', label: 'Protocol', kinds: ['connections'], options: [['', 'TCP + UDP'], ['tcp', 'TCP'], ['udp', 'UDP']] },
  {
    key: 'direction', label: 'Direction', kinds: ['connections'],
    options: [['', 'Any direction'], ['out', '↑ Outbound'], ['in', '↓ Inbound'], ['listen', '◉ Listening']],
  },
  {
    key: 'action', id: 'fileAction', label: 'File activity', kinds: ['files'],
    options: [['', 'All file activity'], ['changes', 'Changes only'], ['reads', 'Reads only'], ['sensitive', '⚠ Sensitive files']],
  },
  {
    key: 'action', id: 'severity', label: 'Severity', kinds: ['security'],
    options: [['', 'Any severity'], ['high', '● High only'], ['medium', '● High and medium']],
  },
  {
    key: 'category', label: 'Category', kinds: ['security'],
    options: [['', 'All categories'], ...['Privilege', 'Tampering', 'Persistence', 'Permissions', 'Trust', 'Malware',
      'Remote access', 'Login', 'Mount'].map((c) => [c, c])],
  },
];

function fillSelect(select, options) {
  select.replaceChildren(...options.map(([value, text]) => el('option', { value }, text)));
}

function build() {
  if (ui.overlay) return ui;
  const overlay = el('div', { id: 'audit', class: 'overlay audit-overlay', hidden: true });
  const panel = el('div', { class: 'audit-panel', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'audit-title' });

  const head = el('div', { class: 'audit-head' });
  const tablist = el('div', { class: 'audit-tabs', role: 'tablist', 'aria-label': 'Audit views' });
  ui.tabs = {};
  for (const kind of KINDS) {
    const tab = el('button', {
      type: 'button', role: 'tab', id: `audit-tab-${kind}`, class: 'audit-tab', 'data-kind': kind,
      'aria-selected': 'false', 'aria-controls': 'audit-table-wrap', tabindex: '-1',
    }, TAB_TITLES[kind]);
    tab.addEventListener('click', () => changeTab(kind));
    ui.tabs[kind] = tab;
    tablist.append(tab);
  }
  ui.badge = el('span', { class: 'audit-badge', hidden: true });
  ui.tabs.security.append(ui.badge);
  const close = el('button', { type: 'button', class: 'audit-close', 'aria-label': 'Close audit log', title: 'Close audit log' }, '×');
  close.addEventListener('click', () => closePanel());
  head.append(el('h2', { id: 'audit-title', class: 'audit-title' }, 'Audit log'), tablist, el('span', { class: 'audit-spacer' }), close);

  const toolbar = el('div', { class: 'audit-toolbar' });
  ui.search = el('input', {
    type: 'search', id: 'audit-search', class: 'audit-search', placeholder: 'Search host, IP, port, process, command, file, folder…',
    'aria-label': 'Search the audit log', autocomplete: 'off', autocapitalize: 'off', autocorrect: 'off', spellcheck: 'false',
  });
  ui.search.addEventListener('input', () => searchChanged(ui.search.value));
  toolbar.append(ui.search);
  ui.selects = {};
  for (const spec of SELECTS) {
    const select = el('select', { class: 'audit-select', 'aria-label': spec.label, 'data-filter': spec.id || spec.key });
    fillSelect(select, spec.options);
    select.addEventListener('change', () => {
      state[spec.key] = select.value;
      state.limit = PAGE_SIZE;
      refresh(true);
    });
    ui.selects[spec.id || spec.key] = { select, spec };
    toolbar.append(select);
  }
  ui.count = el('span', { class: 'audit-count', id: 'audit-count', role: 'status', 'aria-live': 'polite' });
  toolbar.append(el('span', { class: 'audit-spacer' }), ui.count);

  const body = el('div', { class: 'audit-body' });
  const wrap = el('div', { class: 'audit-table-wrap', id: 'audit-table-wrap', role: 'tabpanel' });
  ui.wrap = wrap;
  ui.table = el('table', { class: 'audit-table' });
  ui.thead = el('thead');
  ui.tbody = el('tbody');
  ui.table.append(ui.thead, ui.tbody);
  ui.more = el('button', { type: 'button', class: 'btn audit-more', hidden: true }, 'Load more');
  ui.more.addEventListener('click', () => {
    state.limit += PAGE_SIZE;
    refresh(true);
  });
  wrap.append(ui.table, ui.more);
  ui.tbody.addEventListener('click', (e) => {
    const row = e.target.closest && e.target.closest('tr[data-id]');
    if (row) selectRow(row, false);
  });

  ui.details = el('aside', { class: 'audit-details', 'aria-label': 'Details', tabindex: '-1', hidden: true });
  ui.detailsTitle = el('h3', { class: 'audit-details-title' });
  const detailsClose = el('button', { type: 'button', class: 'audit-close', 'aria-label': 'Close details', title: 'Close details' }, '×');
  detailsClose.addEventListener('click', () => hideDetails(true));
  const detailsHead = el('div', { class: 'audit-details-head' });
  detailsHead.append(ui.detailsTitle, detailsClose);
  ui.pairs = el('dl', { class: 'audit-pairs' });
  ui.detailsActions = el('div', { class: 'audit-details-actions' });
  ui.details.append(detailsHead, ui.pairs, ui.detailsActions);
  body.append(wrap, ui.details);

  panel.append(head, toolbar, body, footerBox());
  overlay.append(panel);
  // A press on the backdrop, outside the panel, closes it.
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) closePanel(); });
  for (const type of ['keydown', 'keyup', 'keypress']) overlay.addEventListener(type, (e) => e.stopPropagation());
  overlay.addEventListener('keydown', onKey);
  ui.overlay = overlay;
  ui.panel = panel;
  frame().append(overlay);
  return ui;
}

// ---- Tabs ----

export function changeTab(kind) {
  state.kind = kind;
  state.limit = PAGE_SIZE;
  hideDetails(false);
  for (const k of KINDS) {
    const on = k === kind;
    ui.tabs[k].setAttribute('aria-selected', on ? 'true' : 'false');
    ui.tabs[k].tabIndex = on ? 0 : -1;
  }
  ui.wrap.setAttribute('aria-labelledby', `audit-tab-${kind}`);
  for (const { select, spec } of Object.values(ui.selects)) {
    if (spec.kinds) select.hidden = !spec.kinds.includes(kind);
  }
  state.action = '';
  ui.selects.fileAction.select.value = '';
  ui.selects.severity.select.value = '';
  return refresh(true);
}

// ---- The session select ----

export function updateSessions(sessions) {
  const values = [''];
  for (const s of Array.isArray(sessions) ? sessions : []) if (typeof s === 'string' && s && !values.includes(s)) values.push(s);
  // A chosen label the reply no longer lists stays choosable.
  if (state.session && !values.includes(state.session)) values.push(state.session);
  const select = ui.selects.session.select;
  const present = [...select.options].map((o) => o.value);
  if (present.length === values.length && present.every((v, i) => v === values[i])) return;
  fillSelect(select, values.map((v) => [v, v === '' ? 'All sessions' : v]));
  select.value = state.session;
}

// ---- The table ----

// Rows drawn at once: a screen and a half of them, and never fewer than this.
const FIRST_ROWS = 40;
const SCREENS_DRAWN = 1.5;
// Each drawing of the table, so rows left over from an older one are never added to a newer.
let drawing = 0;
// The rows of the page not drawn yet, waiting under a blank row of their height until the
// person scrolls, moves the focus or grows the window toward them. Drawing a whole page at once
// costs a frame as long as the search itself, and that frame lands on the next key typed.
let rest = null;
let restWatch = null;
// A row's height, read once rows have been laid out, so the blank row gives the scroll bar the
// page's real length.
let rowHeight = 24;

function drawRest() {
  if (!rest) return;
  const { token, records, from, spacer } = rest;
  rest = null;
  if (restWatch) restWatch.disconnect();
  if (token !== drawing || !spacer.isConnected) return;
  const first = ui.tbody.querySelector('tr[data-id]');
  if (first && first.offsetHeight > 0) rowHeight = first.offsetHeight;
  const columns = COLUMNS[state.kind];
  spacer.replaceWith(...records.slice(from).map((r, i) => rowElement(state.kind, columns, r, from + i)));
}

function holdRest(token, records, from, columns) {
  const spacer = el('tr', { class: 'audit-rest', 'aria-hidden': 'true' });
  spacer.append(el('td', { colspan: String(columns.length) }));
  spacer.style.height = `${(records.length - from) * rowHeight}px`;
  rest = { token, records, from, spacer };
  if (typeof IntersectionObserver !== 'function') {
    queueMicrotask(drawRest);
    return spacer;
  }
  if (!restWatch) {
    // A quarter of a screen ahead, so rows are there before a scroll reaches them. It must stay
    // short of the half screen the first rows reach past the view: a margin that already takes
    // in the blank row draws the rest in the frame after the search's own, and a key typed
    // meanwhile waits for it.
    restWatch = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting)) drawRest();
    }, { root: ui.wrap, rootMargin: '25% 0px' });
  }
  restWatch.disconnect();
  restWatch.observe(spacer);
  return spacer;
}

export function render() {
  const kind = state.kind;
  const columns = COLUMNS[kind];
  ui.table.dataset.kind = kind;
  const headRow = el('tr');
  for (const c of columns) headRow.append(el('th', { scope: 'col', class: c.cls || null }, c.head));
  ui.thead.replaceChildren(headRow);

  const focused = doc.activeElement && doc.activeElement.closest && ui.tbody.contains(doc.activeElement)
    ? doc.activeElement.closest('tr[data-id]') : null;
  const focusedId = focused ? focused.dataset.id : null;

  // With the top of the table in view and no row focused, only the first rows are drawn.
  const token = ++drawing;
  rest = null;
  if (restWatch) restWatch.disconnect();
  const records = state.rows;
  const firstRows = Math.max(FIRST_ROWS, Math.ceil((ui.wrap.clientHeight / rowHeight) * SCREENS_DRAWN));
  const first = records.length > firstRows && ui.wrap.scrollTop === 0 && focusedId === null
    ? firstRows : records.length;
  const rows = records.slice(0, first).map((r, i) => rowElement(kind, columns, r, i));
  if (first < records.length) rows.push(holdRest(token, records, first, columns));
  if (rows.length === 0) {
    const td = el('td', { class: 'audit-empty', colspan: String(columns.length) }, emptyText(kind, state, state.error, state.detailed));
    const tr = el('tr', { class: 'audit-empty-row' });
    tr.append(td);
    rows.push(tr);
  }
  ui.tbody.replaceChildren(...rows);

  // Focus stays on the same record; when that record is gone it stays inside the panel, where
  // the panel's keys still work.
  if (focusedId !== null) (rowById(focusedId) || rowsOf()[0] || ui.search).focus();
  ui.count.textContent = countText(kind, state.rows.length, state.total);
  ui.more.hidden = moreHidden(state.rows.length, state.total, state.limit);
  if (state.selected !== null && !ui.details.hidden) {
    const row = state.rows.find((r) => r.id === state.selected);
    if (row) showDetails(row, false);
  }
}

function rowElement(kind, columns, r, index) {
  const marks = rowMarks(kind, r, state.selected);
  const texts = columns.map((c) => c.text(r));
  const tr = el('tr', {
    tabindex: '0', class: marks.join(' ') || null, 'data-index': String(index), 'data-id': String(r.id),
    'aria-label': rowLabel(kind, r, texts), title: r.sandbox ? 'From a sandbox session' : null,
  });
  for (const [i, c] of columns.entries()) {
    const text = texts[i];
    const td = el('td', { class: c.cls || null, title: c.tip && text ? text : null });
    if (c.host) {
      td.append(el('span', { class: 'audit-host' }, text));
      const tag = hostTag(r);
      if (tag) td.append(tag);
    } else {
      td.textContent = text;
    }
    tr.append(td);
  }
  return tr;
}

function hostTag(r) {
  if (r.host === null || r.host === undefined || r.host === '' || !r.host_source) return null;
  const { tag, help } = hostSourceOf(r.host_source);
  return tag ? el('span', { class: 'audit-tag', title: help || null }, tag) : null;
}

const rowsOf = () => [...ui.tbody.querySelectorAll('tr[data-id]')];
const rowById = (id) => rowsOf().find((tr) => tr.dataset.id === String(id)) || null;
const recordOf = (tr) => state.rows[Number(tr.dataset.index)] || null;

// ---- Rows and details ----

function selectRow(tr, moveFocus) {
  const record = recordOf(tr);
  if (!record) return;
  state.selected = record.id;
  for (const other of rowsOf()) other.classList.toggle('selected', other === tr);
  showDetails(record, moveFocus);
}

function showDetails(record, moveFocus) {
  const kind = state.kind;
  ui.detailsTitle.textContent = DETAIL_TITLES[kind];
  const items = [];
  for (const [label, value] of detailPairs(kind, record)) items.push(el('dt', null, label), el('dd', null, value));
  ui.pairs.replaceChildren(...items);
  const action = detailAction(kind, record);
  const hadFocus = ui.detailsActions.contains(doc.activeElement);
  ui.detailsActions.replaceChildren();
  if (action) {
    const button = el('button', { type: 'button', class: 'btn audit-show' }, action.text);
    button.addEventListener('click', () => {
      const pid = String(record.pid);
      ui.search.value = pid;
      state.text = pid;
      changeTab(action.tab);
    });
    ui.detailsActions.append(button);
  }
  ui.details.hidden = false;
  if (moveFocus) ui.details.focus();
  else if (hadFocus) (ui.detailsActions.querySelector('button') || ui.details).focus();
}

export function hideDetails(focusFirst) {
  state.selected = null;
  if (!ui.details) return;
  ui.details.hidden = true;
  for (const tr of ui.tbody.querySelectorAll('tr.selected')) tr.classList.remove('selected');
  if (focusFirst) {
    const first = rowsOf()[0];
    (first || ui.search).focus();
  }
}

// ---- Keys ----

const visible = (n) => !n.hidden && !n.closest('[hidden]');
function focusCycle() {
  return [...ui.panel.querySelectorAll('button, input, select, tr[data-id]')]
    .filter((n) => visible(n) && !n.disabled);
}

function onKey(e) {
  const target = e.target;
  if (e.key === 'Escape') {
    e.preventDefault();
    if (!ui.details.hidden) hideDetails(true);
    else closePanel();
    return;
  }
  if (e.key === 'Tab') {
    if (rest && ui.tbody.contains(doc.activeElement)) drawRest();
    const cycle = focusCycle();
    if (cycle.length === 0) return;
    e.preventDefault();
    const active = doc.activeElement;
    let at = cycle.indexOf(active);
    let next;
    if (at >= 0) {
      next = e.shiftKey ? (at === 0 ? cycle.length - 1 : at - 1) : (at === cycle.length - 1 ? 0 : at + 1);
    } else {
      // From outside the cycle (the details pane itself), the neighbour in the panel's order.
      const FOLLOWING = 4;
      const after = active ? cycle.findIndex((n) => active.compareDocumentPosition(n) & FOLLOWING) : -1;
      at = after < 0 ? cycle.length : after;
      next = e.shiftKey ? (at === 0 ? cycle.length - 1 : at - 1) : (at === cycle.length ? 0 : at);
    }
    cycle[next].focus();
    return;
  }
  const row = target && target.matches && target.matches('tr[data-id]') ? target : null;
  if (row && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    e.preventDefault();
    if (e.key === 'ArrowDown' && row.nextElementSibling === (rest && rest.spacer)) drawRest();
    const sibling = e.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
    if (sibling && sibling.matches('tr[data-id]')) sibling.focus();
    return;
  }
  if (row && (e.key === 'Enter' || e.key === ' ')) {
    e.preventDefault();
    selectRow(row, true);
    return;
  }
  const tab = target && target.getAttribute && target.getAttribute('role') === 'tab' ? target : null;
  if (tab && (e.key === 'ArrowRight' || e.key === 'ArrowLeft')) {
    e.preventDefault();
    const at = KINDS.indexOf(tab.dataset.kind);
    const kind = KINDS[(at + (e.key === 'ArrowRight' ? 1 : KINDS.length - 1)) % KINDS.length];
    changeTab(kind);
    ui.tabs[kind].focus();
  }
}

// ---- Opening and closing ----

export function openPanel() {
  build();
  if (state.open) {
    ui.search.focus();
    return Promise.resolve();
  }
  state.lastFocus = doc.activeElement;
  state.open = true;
  ui.overlay.hidden = false;
  ui.search.value = state.text;
  for (const { select, spec } of Object.values(ui.selects)) select.value = state[spec.key] || '';
  const button = doc.getElementById('btn-audit');
  if (button) button.setAttribute('aria-expanded', 'true');
  const first = changeTab(state.kind);
  readFooter();
  startPoll();
  ui.search.focus();
  ui.search.select();
  return first;
}

export function closePanel() {
  if (!state.open) return;
  state.open = false;
  ui.overlay.hidden = true;
  stopPoll();
  clearFooter();
  const button = doc.getElementById('btn-audit');
  if (button) button.setAttribute('aria-expanded', 'false');
  const before = state.lastFocus;
  state.lastFocus = null;
  if (before && before.isConnected && typeof before.focus === 'function') before.focus();
}

export const togglePanel = () => (state.open ? closePanel() : openPanel());

// The footer and the poll draw, close and fill the panel through view.js.
attachPanel({ render, closePanel, updateSessions });
