// Options › Terminals › Font: the family in its own face with "Choose…", size (with the zoom),
// line spacing, bold weight and ligatures, and a note when the shown theme keeps its own font.
// Drawn on every opening of Options once the main page script has attached; the controls follow
// every change in place, never rewriting a field that has focus.

import { BOLD_WEIGHTS, css, validLine, validSize } from './rules.js';
import { hundredths, keyOf, messageOf, node, shared, zoomKeysText } from './state.js';
import { open } from './picker.js';

let controls = null;   // the section's controls while Options shows them

function refresh(force = false) {
  if (!controls || !controls.family.isConnected || !shared.ops) { controls = null; return; }
  const { setting, zoom, theme } = shared.ops;
  const c = controls;
  c.family.textContent = setting.family;
  c.family.style.fontFamily = css(setting.family);
  const put = (input, value, prop = 'value') => { if (force || document.activeElement !== input) input[prop] = value; };
  put(c.size, String(setting.size));
  put(c.line, String(setting.lineHeight));
  put(c.bold, String(setting.boldWeight));
  put(c.ligatures, setting.ligatures === true, 'checked');
  const reset = keyOf('font:0');
  c.zoom.textContent = zoom ? `zoomed ${zoom > 0 ? '+' : ''}${zoom}${reset ? ` (${reset})` : ''}` : '';
  const own = theme.font;
  c.note.hidden = !own;
  c.note.textContent = own ? `The theme ${theme.name} uses its own font (${own.family || setting.family}, ${own.size || setting.size} pt); your other themes use this one.` : '';
}

export const refreshSection = () => refresh(false);

async function saveField(patch, status) {
  status.textContent = '';
  try {
    await shared.ops.save(patch);
  } catch (e) {
    status.textContent = `Not saved: ${messageOf(e)}`;
    refresh(true);  // the values come back, in the focused field too
    return;
  }
  refresh();
}

export const fontSection = {
  id: 'font',
  title: 'Font',
  tab: 'terminals',
  render(content) {
    if (!shared.ops) return;
    const row = (labelText, forId) => {
      const r = node('div', { class: 'opt-row' });
      const control = node('div', { class: 'opt-control' });
      r.append(node('label', { class: 'opt-label', for: forId }, labelText), control);
      content.append(r);
      return control;
    };
    const family = node('span', { class: 'font-opt-family', id: 'opt-font-family' });
    const choose = node('button', { type: 'button', class: 'btn font-opt-choose' }, 'Choose…');
    choose.addEventListener('click', () => open());
    const C = window.OTCommands;
    if (C && typeof C.decorate === 'function') C.decorate(choose, 'fontPicker', 'Choose…');
    row('Font', 'opt-font-family').append(family, choose);

    const size = node('input', { type: 'number', id: 'opt-font-size', min: '8', max: '32', step: '0.5' });
    const zoom = node('span', { class: 'font-opt-zoom' });
    row('Size', 'opt-font-size').append(size, node('span', { class: 'opt-unit' }, 'pt'), zoom);
    const line = node('input', { type: 'number', id: 'opt-line-height', min: '1', max: '2', step: '0.05' });
    row('Line spacing', 'opt-line-height').append(line);
    const bold = node('select', { id: 'opt-font-bold' });
    for (const [w, name] of BOLD_WEIGHTS) bold.append(node('option', { value: String(w) }, `${name} (${w})`));
    row('Bold text', 'opt-font-bold').append(bold);
    const ligatures = node('input', { type: 'checkbox', id: 'opt-font-ligatures', role: 'switch', class: 'opt-switch' });
    row('Ligatures', 'opt-font-ligatures').append(ligatures);
    const note = node('p', { class: 'opt-help font-opt-theme-note', hidden: true });
    const status = node('p', { class: 'opt-status font-opt-status', role: 'status' });
    content.append(note, node('p', { class: 'opt-help' },
      `Applies to every terminal at once.${zoomKeysText()}`), status);

    size.addEventListener('change', () => {
      const v = Math.round(Number(size.value) * 2) / 2;
      if (!validSize(v)) { status.textContent = 'The size is 8 to 32 points.'; return; }
      saveField({ size: v }, status);
    });
    line.addEventListener('change', () => {
      const v = hundredths(line.value);
      if (!validLine(v)) { status.textContent = 'Line spacing is 1 to 2.'; return; }
      saveField({ lineHeight: v }, status);
    });
    bold.addEventListener('change', () => saveField({ boldWeight: Number(bold.value) }, status));
    ligatures.addEventListener('change', () => saveField({ ligatures: ligatures.checked }, status));
    controls = { family, size, zoom, line, bold, ligatures, note, status };
    refresh();
  },
};
