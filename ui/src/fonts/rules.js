// The terminal font rules the core applies too (family, size, line spacing, bold weight), the
// font list for CSS and the terminal widget, a theme's own font, and the ligature joiner. No DOM;
// the page's font state and the picker import it, and so do tests.

export const BUNDLED = 'JetBrains Mono';
export const DEFAULTS = Object.freeze({
  family: BUNDLED, size: 13, lineHeight: 1.18, boldWeight: 700, ligatures: false,
});
export const BOLD_WEIGHTS = Object.freeze([[500, 'Medium'], [600, 'Semibold'], [700, 'Bold'], [800, 'Extra bold']]);
export const PANGRAMS = Object.freeze([
  'The ombrel brown fox jumps into the lazy mainframe via dodgy hacks',
  'The ombrel brown fox hacks into the lazy mainframe with jumpy vim, dodging grep',
]);
export const GLYPHS = '0O 1lI ⌘⇧⌥ ─┼─ != => {}';

const FAMILY_CHARS = /^[\p{Alphabetic}\p{Nd} \-_.&+()]+$/u;

export const validFamily = (v) => typeof v === 'string' && v.length >= 1 && [...v].length <= 64 &&
  v === v.trim() && !v.startsWith('.') && !v.includes('  ') && FAMILY_CHARS.test(v);
export const validSize = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 8 && v <= 32 &&
  Number.isInteger(v * 2);
export const validLine = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 1 && v <= 2 &&
  Math.abs(v * 100 - Math.round(v * 100)) <= 1e-9;
export const validBold = (v) => BOLD_WEIGHTS.some(([w]) => w === v);

// A family that passed its rule is safe inside the double quotes.
export const css = (family) => (validFamily(family) && family !== BUNDLED
  ? `"${family}", "${BUNDLED}", Menlo, monospace`
  : `"${BUNDLED}", Menlo, monospace`);

export function themeFont(font) {
  if (!font || typeof font !== 'object' || Array.isArray(font)) return null;
  const out = {};
  if (validFamily(font.family)) out.family = font.family;
  if (validSize(font.size)) out.size = font.size;
  return Object.keys(out).length ? out : null;
}

// Longest first, so "<!--" wins over "<!" and "!=".
const SEQUENCES = ['<!--', '<==>', '<-->', '!==', '===', '==>', '<==', '-->', '<--', '<=>', '<->',
  '>>=', '<<=', '::=', '...', '|||', '=>', '->', '<-', '==', '!=', '<=', '>=', '&&', '||', '::', '|>',
  '<|', '//', '/*', '*/', '</', '/>', '<>', ':=', '>>', '<<', '++', '??', '?.', '..', '=~', '!~', ';;',
  '<~', '~>', '#{', '#[', '#(', '[|', '|]', '{|', '|}', '__'];
const STARTS = new Set(SEQUENCES.map((s) => s[0]));

// The terminal widget's character joiner: [start, end) ranges drawn as one run.
export function ligatureRanges(text) {
  const ranges = [];
  let i = 0;
  while (i < text.length) {
    const found = STARTS.has(text[i]) ? SEQUENCES.find((s) => text.startsWith(s, i)) : undefined;
    if (found) {
      ranges.push([i, i + found.length]);
      i += found.length;
    } else {
      i += 1;
    }
  }
  return ranges;
}
