// The focused terminal's cursor blinks from the page's own timer, half a second shown and half
// hidden, and only while the window is in front, shown and the terminal has the keyboard.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { windowPage } = require('./window_page');

async function focusedPage(options) {
  const p = windowPage(options);
  await p.clock.tick(300);
  p.terms[0].focus();
  await p.clock.tick(0);
  return p;
}

const hidden = (p) => {
  const cell = p.$('.xterm-rows .xterm-cursor-blink');
  assert.ok(cell, 'the focused terminal draws a blinking cursor cell');
  return cell.classList.contains('ot-cursor-off');
};

test('the cursor is shown for half a second, then hidden for half a second', async () => {
  const p = await focusedPage();
  const seen = [hidden(p)];
  for (let i = 0; i < 4; i++) {
    await p.clock.tick(500);
    seen.push(hidden(p));
  }
  assert.deepEqual(seen, [false, true, false, true, false]);
  p.close();
});

test('a window in the background or hidden keeps its cursor shown and still, and blinks again in front', async () => {
  const p = await focusedPage();
  await p.clock.tick(500);
  assert.equal(hidden(p), true);
  let front = false;
  p.document.hasFocus = () => front;
  p.window.dispatchEvent(new p.window.Event('blur'));
  await p.clock.tick(0);
  for (let i = 0; i < 4; i++) {
    assert.equal(hidden(p), false);
    await p.clock.tick(500);
  }
  front = true;
  p.window.dispatchEvent(new p.window.Event('focus'));
  await p.clock.tick(500);
  assert.equal(hidden(p), true);
  Object.defineProperty(p.document, 'hidden', { value: true, configurable: true });
  p.document.dispatchEvent(new p.window.Event('visibilitychange'));
  await p.clock.tick(1000);
  assert.equal(hidden(p), false);
  p.close();
});

test('without a key or move for the desktop\'s blink timeout the cursor rests shown; a key sets it blinking again', async () => {
  const p = await focusedPage({ desktop: { cursorBlinkTimeout: 2 } });
  const term = p.terms[0];
  const seen = [];
  for (let i = 0; i < 10; i++) {
    seen.push(hidden(p));
    await p.clock.tick(500);
  }
  // Two seconds of blinking, then shown and still.
  assert.deepEqual(seen, [false, true, false, true, false, false, false, false, false, false]);
  // A key the program doesn't echo still counts.
  term.input('a', true);
  await p.clock.tick(500);
  assert.equal(hidden(p), true, 'blinking again after a key');
  for (let i = 0; i < 8; i++) await p.clock.tick(500);
  assert.equal(hidden(p), false);
  await p.clock.tick(500);
  assert.equal(hidden(p), false, 'at rest again');
  p.close();
});
