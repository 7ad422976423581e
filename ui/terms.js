// The terms sheet: until the core says the current terms are accepted, the window shows only
// this sheet, and the page's boot waits in OTTerms.gate(). The sheet can only ask the core to
// record an agreement (terms_accept); the gate itself is the core's.
// Loaded first of the deferred scripts, so its capture-phase key listeners run before all others.
(function () {
  'use strict';
  const shell = window.otShell;
  const invoke = shell.core.invoke;
  const root = document.documentElement;

  const TERMS_URL = 'https://ombrelterminal.vantrel.com/terms.html';
  const PRIVACY_URL = 'https://ombrelterminal.vantrel.com/privacy.html';
  // The same words as the terms page on the web site.
  const LEAD = 'Use Ombrel Terminal however you like. Its makers take no responsibility for what you do with it.';
  const PARAGRAPHS = [
    'Ombrel Terminal comes as it is, without warranty of any kind, express or implied. Its makers ' +
      'are not liable for anything that happens when you use it, including lost data and broken ' +
      'builds.',
    'If you don’t agree to these terms, don’t use Ombrel Terminal.',
  ];

  let status = null;     // the core's last terms status, when the page has one
  let accepted = false;
  let resolveAccepted;
  const acceptedPromise = new Promise((resolve) => { resolveAccepted = resolve; });
  let sheet = null;      // the sheet's elements, once built
  let shown = false;
  let madeInert = [];    // what showing the sheet made inert, to give back on hiding
  let quitFailure = null;
  let smokeStarted = false;

  const messageOf = (e) => (e && typeof e === 'object' && 'message' in e ? e.message : String(e));

  const markAccepted = () => {
    if (accepted) return;
    accepted = true;
    root.classList.remove('terms-pending');
    resolveAccepted(true);
  };

  const firstAnswer = invoke('terms_status').then((answer) => {
    if (answer && typeof answer === 'object') status = answer;
    if (answer && answer.accepted === true) markAccepted();
    return answer;
  }, () => null);

  // Another window's agreement opens this one too.
  shell.event.listen('terms-accepted', (event) => {
    if (event.payload && typeof event.payload === 'object') status = event.payload;
    hide();
    markAccepted();
  }).catch(() => {});

  const el = (tag, attrs, text) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const build = () => {
    if (sheet) return sheet;
    const gateEl = el('div', { class: 'terms-gate', id: 'terms-gate', 'data-ot-drag-region': '' });
    gateEl.hidden = true;
    const section = el('section', {
      class: 'terms-sheet', role: 'dialog', 'aria-modal': 'true',
      'aria-labelledby': 'terms-title', 'aria-describedby': 'terms-text',
    });
    const brand = el('div', { class: 'terms-brand', 'aria-hidden': 'true' });
    brand.append(el('span', { class: 'brand-mark' }, 'OMBREL'), el('span', { class: 'brand-sub' }, 'TERMINAL'));
    const title = el('h1', { class: 'terms-title', id: 'terms-title' }, 'Terms');
    const text = el('div', { class: 'terms-text', id: 'terms-text' });
    text.append(el('p', { class: 'terms-lead' }, LEAD), ...PARAGRAPHS.map((p) => el('p', {}, p)));
    const links = el('p', { class: 'terms-links' });
    const note = ' (opens the Ombrel Terminal web site in your browser)';
    const termsLink = el('a', { href: (status && status.terms_url) || TERMS_URL, 'aria-label': 'Terms' + note }, 'Terms');
    const privacyLink = el('a', { href: (status && status.privacy_url) || PRIVACY_URL, 'aria-label': 'Privacy' + note }, 'Privacy');
    links.append(termsLink, el('span', { class: 'terms-dot' }, '·'), privacyLink);
    const msg = el('p', { class: 'terms-msg', role: 'alert' });
    msg.hidden = true;
    const actions = el('div', { class: 'terms-actions' });
    const quit = el('button', { class: 'btn', id: 'terms-quit', type: 'button' }, 'Quit');
    const agree = el('button', { class: 'btn primary', id: 'terms-agree', type: 'button' }, 'Agree');
    actions.append(quit, agree);
    section.append(brand, title, text, links, msg, actions);
    gateEl.append(section);
    (document.getElementById('frame') || document.body).append(gateEl);

    for (const link of [termsLink, privacyLink]) {
      link.addEventListener('click', (e) => {
        e.preventDefault();
        invoke('open_url', { url: link.href }).catch(() => {});
      });
    }
    agree.addEventListener('click', onAgree);
    quit.addEventListener('click', () => {
      invoke('terms_quit', { dry: false }).catch((e) => { quitFailure = { error: messageOf(e) }; });
    });
    sheet = { gate: gateEl, section, text, termsLink, privacyLink, msg, quit, agree };
    return sheet;
  };

  const show = () => {
    const s = build();
    if (shown) return;
    shown = true;
    madeInert = [];
    for (const sibling of s.gate.parentElement.children) {
      if (sibling === s.gate || sibling.hasAttribute('inert')) continue;
      sibling.setAttribute('inert', '');
      madeInert.push(sibling);
    }
    s.gate.hidden = false;
    root.classList.add('terms-open');
    root.classList.remove('terms-pending');
    s.msg.hidden = true;
    s.agree.disabled = false;
    s.quit.disabled = false;
    s.agree.focus();
    markDrawn();
    // A window that waits for its first prompt shows now: the sheet is what there is to see.
    if (typeof shell.window.drawn === 'function') shell.window.drawn();
  };

  const hide = () => {
    if (!sheet) return;
    sheet.gate.hidden = true;
    shown = false;
    root.classList.remove('terms-open');
    for (const node of madeInert) node.removeAttribute('inert');
    madeInert = [];
  };

  async function onAgree() {
    const s = sheet;
    s.agree.disabled = true;
    s.quit.disabled = true;
    try {
      const reply = await invoke('terms_accept');
      if (!reply || reply.accepted !== true) throw new Error('not recorded');
      status = reply;
      hide();
      markAccepted();
    } catch (e) {
      s.agree.disabled = false;
      s.quit.disabled = false;
      s.msg.textContent = 'Couldn\'t record that: ' + messageOf(e);
      s.msg.hidden = false;
      s.agree.focus();
    }
  }

  // A person who starts typing as the window opens would press Agree (or Quit) with a Space or
  // Return meant for a shell. Those keys press the sheet's controls only when pressed on purpose:
  // not before the sheet was drawn, nor within a moment after it, nor in the middle of typing
  // (soon after a character key), nor held down from then on (their repeats). A Space presses
  // its control on release, so a release counts only after a press that counted.
  const kSettleMs = 500;
  const kTypingGapMs = 500;
  let readableAt = Infinity;
  let lastCharAt = -Infinity;
  let pressed = null;  // the Return or Space whose press counted
  const pressesControl = (e) => e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar';
  const unintended = (e) => {
    if (!pressesControl(e)) return false;
    if (e.type === 'keydown') {
      const now = performance.now();
      pressed = !e.repeat && now >= readableAt && now - lastCharAt >= kTypingGapMs ? e.key : null;
      return pressed === null;
    }
    const counted = pressed === e.key;
    if (e.type === 'keyup') pressed = null;
    return !counted;
  };
  const markDrawn = () => {
    readableAt = Infinity;
    let settled = false;
    const settle = () => {
      if (settled || !shown) return;
      settled = true;
      readableAt = performance.now() + kSettleMs;
    };
    // Two frames: the first paint with the sheet in it is through by then. A view that draws no
    // frames (hidden from the start) still settles, later.
    requestAnimationFrame(() => requestAnimationFrame(settle));
    setTimeout(settle, 1000);
  };

  // While the sheet is up no key reaches anything else; Tab walks Agree, Quit and the two links.
  const onKey = (e) => {
    if (!shown) return;
    e.stopImmediatePropagation();
    const stray = unintended(e);
    if (e.type === 'keydown' && [...e.key].length === 1) lastCharAt = performance.now();
    if (stray) {
      e.preventDefault();
      return;
    }
    if (e.type !== 'keydown') return;
    const ring = [sheet.agree, sheet.quit, sheet.termsLink, sheet.privacyLink];
    const at = ring.indexOf(document.activeElement);
    if (e.key === 'Tab') {
      e.preventDefault();
      const next = at < 0 ? 0 : (at + (e.shiftKey ? ring.length - 1 : 1)) % ring.length;
      ring[next].focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
    } else if (at < 0) {
      e.preventDefault();
      sheet.agree.focus();
    }
  };
  for (const type of ['keydown', 'keyup', 'keypress']) window.addEventListener(type, onKey, true);

  // Primary presses pass (buttons, links, the window drag); other buttons and the wheel would
  // reach bindings that must wait for the agreement.
  const onPointer = (e) => {
    if (!shown) return;
    if (e.type !== 'wheel' && e.button === 0) return;
    e.stopImmediatePropagation();
    if (e.type === 'contextmenu' || e.type === 'auxclick') e.preventDefault();
  };
  for (const type of ['pointerdown', 'mousedown', 'auxclick', 'contextmenu', 'wheel']) {
    window.addEventListener(type, onPointer, { capture: true, passive: false });
  }

  window.addEventListener('focus', () => {
    if (shown && !sheet.section.contains(document.activeElement)) sheet.agree.focus();
  });

  // Answers whether the sheet stood in the way, so that the page can drop what was typed before
  // the agreement rather than hand it to the first shell.
  async function gate() {
    const answer = await firstAnswer;
    if (accepted || (answer && answer.accepted === true)) {
      markAccepted();
      return false;
    }
    show();
    if (window.__OT_SMOKE__ === 'terms' && !smokeStarted) {
      smokeStarted = true;
      smokeTerms();
    }
    await acceptedPromise;
    return true;
  }

  // ---- The sheet's self-test plan (OT_SMOKE=terms) ----

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const within = (promise, ms) => Promise.race([promise, sleep(ms).then(() => { throw new Error('timed out'); })]);

  const visible = (node) => getComputedStyle(node).visibility === 'visible' && getComputedStyle(node).display !== 'none';

  // A key or pointer event played at an element: whether anything past the sheet's guard saw it.
  const played = (target, event) => {
    let seen = false;
    const spy = () => { seen = true; };
    document.addEventListener(event.type, spy);
    target.dispatchEvent(event);
    document.removeEventListener(event.type, spy);
    return { seen, prevented: event.defaultPrevented };
  };
  const key = (k, shiftKey) => new KeyboardEvent('keydown', { key: k, shiftKey: !!shiftKey, bubbles: true, cancelable: true });

  async function smokeTerms() {
    const checks = {};
    const report = { threw: null };
    let step = 'start';
    let finished = false;
    const watchdog = (async () => {
      for (let i = 0; i < 9 && !finished; i++) await sleep(10000);
      if (!finished) checks.hung = step;
    })();

    const plan = (async () => {
      step = 'sheet';
      await sleep(1500);
      const s = sheet;
      const frame = s.gate.parentElement;
      const siblings = [...frame.children].filter((n) => n !== s.gate);
      checks.sheetShown = visible(s.gate) && document.activeElement === s.agree && root.classList.contains('terms-open');
      // Inert for real: a control behind the sheet can't take the focus.
      const behind = frame.querySelector('.titlebar button');
      if (behind) behind.focus();
      checks.restInert = siblings.length > 0 && siblings.every((n) => n.hasAttribute('inert')) &&
        !!behind && document.activeElement !== behind;
      s.agree.focus();
      const text = s.section.textContent;
      checks.textInFull = text.includes(LEAD) && PARAGRAPHS.every((p) => text.includes(p)) &&
        s.section.getAttribute('aria-describedby') === 'terms-text' && s.section.getAttribute('role') === 'dialog';
      checks.links = [...s.section.querySelectorAll('a')].map((a) => a.href).join(' ') === TERMS_URL + ' ' + PRIVACY_URL;
      checks.modal = s.section.getAttribute('aria-modal') === 'true' &&
        [...document.querySelectorAll('[aria-modal="true"]')].filter(visible).includes(s.section);
      checks.chromeHidden = siblings.filter((n) => !n.classList.contains('fx-grid')).every((n) => !visible(n));
      checks.dragRegion = s.gate.hasAttribute('data-ot-drag-region') && !s.section.hasAttribute('data-ot-drag-region');

      step = 'status';
      const before = await invoke('terms_status');
      checks.statusPending = before.accepted === false && before.version === '2026-12-04' &&
        before.accepted_version === null && before.at === null &&
        before.terms_url === TERMS_URL && before.privacy_url === PRIVACY_URL;

      step = 'hooks';
      const refusal = async (cmd, args) => {
        try { await invoke(cmd, args); return null; } catch (e) { return messageOf(e); }
      };
      report.threw = await refusal('terms_smoke_offer_update');
      checks.hooksRefuse = report.threw === 'smoke runs only' &&
        (await refusal('terms_smoke_bump', { version: '2099-01-01' })) === 'smoke runs only' &&
        (await refusal('terms_smoke_probe')) === 'smoke runs only';

      step = 'keys';
      s.agree.focus();
      const esc = played(s.agree, key('Escape'));
      checks.escapeSwallowed = !esc.seen && esc.prevented && shown && !accepted;
      const order = [];
      for (let i = 0; i < 4; i++) { played(document.activeElement, key('Tab')); order.push(document.activeElement); }
      played(s.agree, key('Tab', true));
      const ring = [s.quit, s.termsLink, s.privacyLink, s.agree];
      checks.tabRing = ring.every((n, i) => order[i] === n) && document.activeElement === s.privacyLink;
      document.activeElement.blur();
      const stray = played(document.body, key('a'));
      checks.strayKey = !stray.seen && stray.prevented && document.activeElement === s.agree;

      step = 'pointer';
      const menu = played(s.text, new MouseEvent('contextmenu', { button: 2, bubbles: true, cancelable: true }));
      const wheel = played(s.text, new WheelEvent('wheel', { deltaY: 40, bubbles: true, cancelable: true }));
      const primary = played(s.text, new MouseEvent('mousedown', { button: 0, bubbles: true, cancelable: true }));
      checks.pointerGuard = !menu.seen && menu.prevented && !wheel.seen && primary.seen;

      step = 'agree';
      let told = null;
      const unlisten = await shell.event.listen('terms-accepted', (e) => { told = e.payload; });
      checks.pendingBeforeAgree = !window.OTTerms.isAccepted();
      s.agree.click();
      await within(acceptedPromise, 10000);
      const after = await invoke('terms_status');
      const now = Date.now() / 1000;
      checks.agreed = window.OTTerms.isAccepted() && s.gate.hidden &&
        !root.classList.contains('terms-open') && !root.classList.contains('terms-pending') &&
        !frame.querySelector('[inert]');
      checks.statusAccepted = after.accepted === true && after.accepted_version === '2026-12-04' &&
        Number.isInteger(after.at) && after.at > now - 600 && after.at <= now + 1;
      for (let i = 0; i < 100 && told === null; i++) await sleep(50);
      checks.eventSent = !!told && told.accepted === true;
      unlisten();
      await within(gate(), 1000);
      checks.gateOpen = true;
      step = 'frame';
      const titlebar = document.querySelector('.titlebar');
      for (let i = 0; i < 100 && !(titlebar && visible(titlebar)); i++) await sleep(50);
      checks.frameShown = !!titlebar && visible(titlebar);
    })().catch((e) => { checks.failed = step + ': ' + messageOf(e); });

    await Promise.race([plan, watchdog]);
    finished = true;
    const hold = Number.isFinite(window.__OT_SMOKE_HOLD__) ? window.__OT_SMOKE_HOLD__ : 300;
    await sleep(hold);
    const values = Object.values(checks);
    const termsOk = values.length > 0 && values.every((v) => v === true);
    await invoke('smoke_report', {
      report: JSON.stringify({ ok: termsOk, termsOk, terms: checks, threw: report.threw, quit: quitFailure }),
    });
  }

  window.OTTerms = Object.freeze({
    gate,
    accepted: acceptedPromise,
    isAccepted: () => accepted,
  });
})();
