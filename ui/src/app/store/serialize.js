// A terminal's normal screen and scrollback as the widget's serialize add-on writes them, byte for
// byte (a page test holds the two together on a table of screens), made a row at a time. The
// add-on appends its text one cell at a time, and the engine keeps every step of such a join as a
// node of its own until the text is first read: for 50,000 lines over 100 MiB of the web process
// at once and a second of the page's thread, on every save. Here each row is joined once, and the
// whole text once.

// Nothing changed: shared, never written to.
const kSame = Object.freeze([]);

const equalFg = (a, b) => a.getFgColorMode() === b.getFgColorMode() && a.getFgColor() === b.getFgColor();
const equalBg = (a, b) => a.getBgColorMode() === b.getBgColorMode() && a.getBgColor() === b.getBgColor();
const equalFlags = (a, b) => a.isInverse() === b.isInverse() && a.isBold() === b.isBold() &&
  a.isUnderline() === b.isUnderline() && a.isOverline() === b.isOverline() && a.isBlink() === b.isBlink() &&
  a.isInvisible() === b.isInvisible() && a.isItalic() === b.isItalic() && a.isDim() === b.isDim() &&
  a.isStrikethrough() === b.isStrikethrough();

// One colour's SGR parameters; base is 30 for the foreground, 40 for the background.
function pushColor(sgr, color, rgb, palette, base) {
  if (rgb) sgr.push(base + 8, 2, (color >>> 16) & 0xFF, (color >>> 8) & 0xFF, color & 0xFF);
  else if (palette && color >= 16) sgr.push(base + 8, 5, color);
  else if (palette) sgr.push((color & 8 ? base + 60 : base) + (color & 7));
  else sgr.push(base + 9);
}

// The SGR parameters that take the style of `old` to that of `cell`.
function diffStyle(cell, old) {
  const fgChanged = !equalFg(cell, old);
  const bgChanged = !equalBg(cell, old);
  const flagsChanged = !equalFlags(cell, old);
  if (!fgChanged && !bgChanged && !flagsChanged) return kSame;
  const sgr = [];
  if (cell.isAttributeDefault()) {
    if (!old.isAttributeDefault()) sgr.push(0);
    return sgr;
  }
  if (fgChanged) pushColor(sgr, cell.getFgColor(), cell.isFgRGB(), cell.isFgPalette(), 30);
  if (bgChanged) pushColor(sgr, cell.getBgColor(), cell.isBgRGB(), cell.isBgPalette(), 40);
  if (flagsChanged) {
    if (cell.isInverse() !== old.isInverse()) sgr.push(cell.isInverse() ? 7 : 27);
    if (cell.isBold() !== old.isBold()) sgr.push(cell.isBold() ? 1 : 22);
    if (cell.isUnderline() !== old.isUnderline()) sgr.push(cell.isUnderline() ? 4 : 24);
    if (cell.isOverline() !== old.isOverline()) sgr.push(cell.isOverline() ? 53 : 55);
    if (cell.isBlink() !== old.isBlink()) sgr.push(cell.isBlink() ? 5 : 25);
    if (cell.isInvisible() !== old.isInvisible()) sgr.push(cell.isInvisible() ? 8 : 28);
    if (cell.isItalic() !== old.isItalic()) sgr.push(cell.isItalic() ? 3 : 23);
    if (cell.isDim() !== old.isDim()) sgr.push(cell.isDim() ? 2 : 22);
    if (cell.isStrikethrough() !== old.isStrikethrough()) sgr.push(cell.isStrikethrough() ? 9 : 29);
  }
  return sgr;
}

// The normal buffer's last `scrollback` lines and its screen (all of it without a number), the
// cursor put back where it is and the style being written restored, as serialize({ scrollback,
// excludeAltBuffer: true, excludeModes: true }) answers.
export function serializeNormal(term, scrollback) {
  const buffer = term.buffer.normal;
  const total = buffer.length;
  const count = scrollback === undefined ? total : Math.max(0, Math.min(scrollback + term.rows, total));
  const firstRow = total - count;
  const endRow = total - 1;

  const cell = buffer.getNullCell();
  const cursorStyle = buffer.getNullCell();
  // The widget's cells carry their style as two numbers: equal numbers, equal style, which spares
  // most cells the comparison of each colour and flag.
  const raw = typeof cell.fg === 'number' && typeof cell.bg === 'number';
  // What a blank scrolled in with (the style at the last line break), once the text scrolls.
  const backgroundCell = buffer.getNullCell();
  const thisRowLastChar = buffer.getNullCell();
  const thisRowLastSecondChar = buffer.getNullCell();
  const nextRowFirstChar = buffer.getNullCell();
  let cursorStyleRow = 0;
  let cursorStyleCol = 0;
  let lastCursorRow = firstRow;
  let lastCursorCol = 0;
  let lastContentCursorRow = firstRow;
  let lastContentCursorCol = 0;
  let nullCellCount = 0;

  const rows = [];
  const separators = [];
  const row = [];

  // Blanks held back are moved over, and given the current background where it isn't the one
  // they already have.
  const passBlanks = () => {
    if (nullCellCount === 0) return;
    if (!equalBg(cursorStyle, backgroundCell)) row.push(`\x1b[${nullCellCount}X`);
    row.push(`\x1b[${nullCellCount}C`);
    nullCellCount = 0;
  };

  const nextCell = (line, rowIndex, col) => {
    // The second half of a wide character has no text of its own.
    if (cell.getWidth() === 0) return;
    const chars = cell.getChars();
    const isEmpty = chars === '';
    const sgr = raw && cell.fg === cursorStyle.fg && cell.bg === cursorStyle.bg ? kSame : diffStyle(cell, cursorStyle);
    // A blank's foreground never shows, so only its background counts as a change.
    const styleChanged = isEmpty ? !equalBg(cursorStyle, cell) : sgr.length > 0;
    if (styleChanged) {
      passBlanks();
      lastContentCursorRow = lastCursorRow = rowIndex;
      lastContentCursorCol = lastCursorCol = col;
      row.push(`\x1b[${sgr.join(';')}m`);
      line.getCell(col, cursorStyle);
      cursorStyleRow = rowIndex;
      cursorStyleCol = col;
    }
    if (isEmpty) {
      nullCellCount += cell.getWidth();
      return;
    }
    passBlanks();
    row.push(chars);
    lastContentCursorRow = lastCursorRow = rowIndex;
    lastContentCursorCol = lastCursorCol = col + cell.getWidth();
  };

  const rowEnd = (rowIndex, isLastRow) => {
    // Coloured blanks at a row's end are written back, or the colour would be lost.
    if (nullCellCount > 0 && !equalBg(cursorStyle, backgroundCell)) row.push(`\x1b[${nullCellCount}X`);
    let separator = '';
    if (!isLastRow) {
      if (rowIndex - firstRow >= term.rows) buffer.getLine(cursorStyleRow)?.getCell(cursorStyleCol, backgroundCell);
      const currentLine = buffer.getLine(rowIndex);
      const nextLine = buffer.getLine(rowIndex + 1);
      if (!nextLine.isWrapped) {
        separator = '\r\n';
        lastCursorRow = rowIndex + 1;
        lastCursorCol = 0;
      } else {
        const last = currentLine.getCell(currentLine.length - 1, thisRowLastChar);
        const secondLast = currentLine.getCell(currentLine.length - 2, thisRowLastSecondChar);
        const next = nextLine.getCell(0, nextRowFirstChar);
        const nextIsWide = next.getWidth() > 1;
        // Whether writing the text alone wraps here as it did: the last cell must hold text (a
        // control sequence can't put the cursor past the edge) and backgrounds must agree.
        let valid = false;
        // The add-on's precedence, kept: `a && b ? c : d` is `(a && b) ? c : d`.
        if (next.getChars() && nextIsWide ? nullCellCount <= 1 : nullCellCount <= 0) {
          if ((last.getChars() || last.getWidth() === 0) && equalBg(last, next)) valid = true;
          if (nextIsWide && (secondLast.getChars() || secondLast.getWidth() === 0) &&
            equalBg(last, next) && equalBg(secondLast, next)) valid = true;
        }
        if (!valid) {
          // Forces the wrap with filler, then takes the filler back.
          separator = '-'.repeat(nullCellCount + 1) + '\x1b[1D\x1b[1X';
          if (nullCellCount > 0) {
            separator += '\x1b[A' + `\x1b[${currentLine.length - nullCellCount}C` +
              `\x1b[${nullCellCount}X` + `\x1b[${currentLine.length - nullCellCount}D` + '\x1b[B';
          }
          lastContentCursorRow = rowIndex + 1;
          lastContentCursorCol = 0;
          lastCursorRow = rowIndex + 1;
          lastCursorCol = 0;
        }
      }
    }
    rows.push(row.join(''));
    separators.push(separator);
    row.length = 0;
    nullCellCount = 0;
  };

  for (let rowIndex = firstRow; rowIndex <= endRow; rowIndex++) {
    const line = buffer.getLine(rowIndex);
    if (line) {
      const end = rowIndex === endRow ? term.cols : line.length;
      for (let col = 0; col < end; col++) {
        if (!line.getCell(col, cell)) continue;
        nextCell(line, rowIndex, col);
      }
    }
    rowEnd(rowIndex, rowIndex === endRow);
  }

  // Without scrollback the text ends at its last content, where the cursor is then taken from.
  let rowCount = rows.length;
  if (total - firstRow <= term.rows) {
    rowCount = lastContentCursorRow + 1 - firstRow;
    lastCursorCol = lastContentCursorCol;
    lastCursorRow = lastContentCursorRow;
  }
  const out = [];
  for (let i = 0; i < rowCount; i++) {
    out.push(rows[i]);
    if (i + 1 < rowCount) out.push(separators[i]);
  }

  const cursorRow = buffer.baseY + buffer.cursorY;
  const cursorCol = buffer.cursorX;
  if (cursorRow !== lastCursorRow || cursorCol !== lastCursorCol) {
    const down = cursorRow - lastCursorRow;
    if (down > 0) out.push(`\x1b[${down}B`);
    else if (down < 0) out.push(`\x1b[${-down}A`);
    const right = cursorCol - lastCursorCol;
    if (right > 0) out.push(`\x1b[${right}C`);
    else if (right < 0) out.push(`\x1b[${-right}D`);
  }
  // The style the shell is writing with, which the widget keeps only inside (as the add-on reads it).
  const current = term._core?._inputHandler?._curAttrData;
  if (current) {
    const sgr = diffStyle(current, cursorStyle);
    if (sgr.length > 0) out.push(`\x1b[${sgr.join(';')}m`);
  }
  return out.join('');
}
