// The Audit log panel's footer: the live mark, which collector records, what is stored, the
// Security tab's badge and the fine print. Rebuilt only when what it says changes.

import { doc, el, invoke, options } from './env.js';
import { homeShort, stateWords } from './format.js';
import { closePanel, render, ui } from './view.js';
import { state } from './state.js';
import { platformText } from '../shared/platform.js';

let box = null;
let fineOpen = false;
let lastSig = null;
let lastInfo = null;
// The read under way: a second caller waits for it rather than going back with the footer as it
// stood before.
let reading = null;

export function footerBox() {
  if (!box) box = el('div', { class: 'audit-footer' });
  return box;
}

// Forgets what the footer said, so the next opening builds it afresh.
export function clearFooter() {
  lastSig = null;
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function readFooter() {
  if (!reading) {
    reading = (async () => {
      let info;
      try {
        info = await invoke('audit_info');
      } catch {
        info = null;
      }
      reading = null;
      if (!info || typeof info !== 'object') info = {};
      lastInfo = info;
      paintFooter(info);
    })();
  }
  return reading;
}

function collectorOf(info) {
  return info && info.collector && typeof info.collector === 'object' ? info.collector : {};
}

function pillText(collector) {
  const active = collector.active === 'helper';
  if (collector.warning && !active) return `▲ Default collector · auditor ${stateWords(collector.state)}`;
  return active ? 'Ombrel Terminal Auditor' : 'Default collector';
}

export function paintFooter(info) {
  const collector = collectorOf(info);
  const active = collector.active === 'helper';
  const warning = typeof collector.warning === 'string' && collector.warning ? collector.warning : null;
  const counts = ['processes', 'connections', 'files', 'security'].map((k) => num(info[k]));
  const high = num(info.security_high_24h);
  const indexing = indexingText(info.search_index);
  const sources = active ? sourceLines(collector) : [];
  const sig = JSON.stringify([counts, high, active, warning, fineOpen, indexing, sources]);
  const wasDetailed = state.detailed;
  state.detailed = active;
  // The empty table's sentence depends on whether detailed logging records.
  if (wasDetailed !== active && state.rows.length === 0 && ui.overlay && state.open) render();
  if (sig === lastSig) return;
  lastSig = sig;
  const b = footerBox();
  const hadFocus = b.contains(doc.activeElement);

  const row = el('div', { class: 'audit-footer-row' });
  const live = el('span', { class: 'audit-live' });
  live.append(el('span', { class: 'audit-live-dot', 'aria-hidden': 'true' }), 'Live');
  const pill = el('span', { class: warning ? 'audit-pill warn' : active ? 'audit-pill on' : 'audit-pill', title: warning || sources.join('\n') || null },
    pillText(collector));
  const [processes, connections, files, security] = counts.map((n) => n || 0);
  const days = num(info.retention_days) !== null ? info.retention_days : 30;
  const summary = el('span', { class: 'audit-summary' },
    `${processes} processes · ${connections} connections · ${files} file events · ${security} security events · kept ${days} days`);
  const infoButton = el('button', {
    type: 'button', class: 'audit-info', 'aria-label': 'How the audit log works', title: 'How the audit log works',
    'aria-expanded': fineOpen ? 'true' : 'false',
  });
  infoButton.addEventListener('click', () => {
    fineOpen = !fineOpen;
    lastSig = null;
    paintFooter(lastInfo || {});
  });
  row.append(live, pill, summary);
  if (indexing) {
    row.append(el('span', { class: 'audit-indexing', title: 'Until it is built, searches read every record and take longer.' }, indexing));
  }
  row.append(el('span', { class: 'audit-spacer' }), infoButton);

  const parts = [row];
  if (fineOpen) parts.push(finePrint(info, active, warning, sources));
  b.replaceChildren(...parts);
  paintBadge(high);
  if (hadFocus) infoButton.focus();
}

// The search index an older audit log gets is built in the background; the core sends how far
// it has come only while it is built.
function indexingText(progress) {
  if (!progress || typeof progress !== 'object') return null;
  const done = num(progress.done);
  const total = num(progress.total);
  if (done === null || !total || total <= 0) return 'Building the search index…';
  return `Building the search index… ${Math.min(99, Math.floor((done * 100) / total))}%`;
}

function paintBadge(high) {
  const badge = ui.badge;
  if (!badge) return;
  if (!high) {
    badge.hidden = true;
    badge.textContent = '';
    badge.removeAttribute('title');
    return;
  }
  badge.hidden = false;
  badge.textContent = String(high);
  badge.title = `${high} high-severity event${high === 1 ? '' : 's'} in the last 24 hours`;
}

// Where the helper's events come from, as its status names each kind (on Linux the kernel's own
// programs or, where they can't run, a fallback and why), with what a fallback misses; empty when
// it names none.
function sourceLines(collector) {
  const detail = (key) => (typeof collector[key] === 'string' ? collector[key].trim() : '');
  const fallback = (text) => /\bfallback\b/.test(text);
  const lines = [];
  const processes = detail('eslogger_detail');
  if (processes) {
    lines.push(platformText('audit.processSource', { source: processes })
      + (fallback(processes) ? ` ${platformText('audit.processFallback')}` : ''));
  }
  const sockets = detail('pktap_detail').replace(/^socket owners from /, '');
  if (sockets && collector.pktap === 'running') {
    lines.push(`${platformText('audit.connectionSource', { source: sockets })} ${
      platformText(fallback(sockets) ? 'audit.connectionFallback' : 'audit.connectionExact')}`);
  }
  return lines;
}

function finePrint(info, active, warning, sources) {
  const fine = el('div', { class: 'audit-fine' });
  if (warning) fine.append(el('p', { class: 'audit-fine-warning' }, warning));
  if (active) {
    fine.append(el('p', null, platformText('audit.helperSources')));
    for (const line of sources) fine.append(el('p', { class: 'audit-source' }, line));
  } else {
    const tick = num(info.tick_ms);
    const n = Math.round(1000 / (tick && tick > 0 ? tick : 250));
    fine.append(el('p', null, `Checks ${n}× a second, and immediately whenever a program starts or exits. Something that starts and finishes between checks can be missed. Hostnames come from the command line, confirmed by DNS, or reverse DNS. Bytes come from ${platformText('audit.bytesSource')}.`));
  }
  fine.append(el('p', null, 'Secrets in commands are hidden before saving. Other users’ and sudo programs are never recorded.'));
  const change = el('button', { type: 'button', class: 'audit-link' }, 'Change in Options');
  change.addEventListener('click', () => {
    closePanel();
    const o = options();
    if (o && typeof o.open === 'function') o.open('audit');
  });
  fine.append(change);
  if (info.db === ':memory:') fine.append(el('p', { class: 'audit-store' }, 'Stored in memory (test run).'));
  else if (typeof info.db === 'string' && info.db) fine.append(el('p', { class: 'audit-store' }, `Stored in ${homeShort(info.db)}`));
  return fine;
}
