// The README and docs/ against the tree: every ./scripts/... the README names is there and
// executable, every option it gives the programs is one they read, and every relative link in
// README.md and docs/*.md (with its #heading, when it names one) points at something that exists.
// The checks run first over small fixtures, so a checker that finds nothing can't pass silently.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kRoot = path.resolve(__dirname, '..', '..');

// Programs whose options the documents may give, and the sources that read their options.
const kPrograms = {
  'ombrel-terminal': ['src/app'],
  'ombrel-audit-helper': ['audit-helper'],
};

// Fenced code blocks count as text; links are only looked for outside them.
function withoutFences(text) {
  return text.replace(/^```[^\n]*\n[\s\S]*?^```[^\n]*$/gm, '');
}

function scriptsNamed(text) {
  return [...new Set([...text.matchAll(/\.\/scripts\/[A-Za-z0-9_.-]+/g)].map((m) => m[0]))];
}

// Options given right after a program's name ("ombrel-terminal --mcp", "... --import-ghostty
// [THEME]") or in a client configuration's args ("command": "ombrel-terminal", "args": ["--mcp"]).
function optionsGiven(text, program) {
  const found = new Set();
  const words = new RegExp(`${program}((?:[ \\t]+(?:--?[a-z][a-z-]*|\\[[A-Z]+\\]|"[^"\\n]*"|'[^'\\n]*'|\\$\\([^)]*\\)|[A-Z][A-Z_]*|/\\S+))+)`, 'g');
  for (const m of text.matchAll(words)) {
    // What a quoted argument or a command substitution holds is not the program's option.
    const given = m[1].replace(/"[^"\n]*"|'[^'\n]*'|\$\([^)]*\)/g, ' ');
    for (const opt of given.matchAll(/(?:^|\s)(--?[a-z][a-z-]*)/g)) found.add(opt[1]);
  }
  const args = new RegExp(`"command"\\s*:\\s*"${program}"\\s*,\\s*"args"\\s*:\\s*\\[([^\\]]*)\\]`, 'g');
  for (const m of text.matchAll(args)) {
    for (const opt of m[1].matchAll(/"(--?[a-z][a-z-]*)"/g)) found.add(opt[1]);
  }
  return [...found];
}

// The option literals ("--mcp") in a program's sources.
function optionsKnown(root, folders) {
  const known = new Set();
  for (const folder of folders) {
    for (const name of fs.readdirSync(path.join(root, folder))) {
      if (!/\.(cpp|hpp)$/.test(name)) continue;
      const source = fs.readFileSync(path.join(root, folder, name), 'utf8');
      for (const m of source.matchAll(/"(--?[a-z][a-z-]*)"/g)) known.add(m[1]);
    }
  }
  return known;
}

// GitHub's anchor of a heading: lower case, punctuation dropped, spaces to hyphens.
function anchorOf(heading) {
  return heading
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N} _-]/gu, '')
    .replace(/ /g, '-');
}

function anchorsIn(text) {
  return new Set(
    [...withoutFences(text).matchAll(/^#{1,6}[ \t]+(.+?)[ \t]*#*$/gm)].map((m) => anchorOf(m[1])),
  );
}

// Problems with the relative links of one Markdown file, one sentence each.
function brokenLinks(file) {
  const text = fs.readFileSync(file, 'utf8');
  const problems = [];
  for (const m of withoutFences(text).matchAll(/!?\[[^\]]*\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) {
    const target = m[1];
    if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;  // http:, https:, mailto:
    const [where, anchor] = target.split('#');
    const resolved = where ? path.resolve(path.dirname(file), decodeURI(where)) : file;
    if (!fs.existsSync(resolved)) {
      problems.push(`${path.basename(file)}: ${target} points at nothing`);
      continue;
    }
    if (anchor !== undefined && resolved.endsWith('.md') &&
        !anchorsIn(fs.readFileSync(resolved, 'utf8')).has(anchor)) {
      problems.push(`${path.basename(file)}: ${target} names no heading there`);
    }
  }
  return problems;
}

function missingScripts(root, text) {
  return scriptsNamed(text).filter((script) => {
    try {
      fs.accessSync(path.join(root, script), fs.constants.X_OK);
      return !fs.statSync(path.join(root, script)).isFile();
    } catch {
      return true;
    }
  });
}

function unknownOptions(root, text) {
  const out = [];
  for (const [program, folders] of Object.entries(kPrograms)) {
    const known = optionsKnown(root, folders);
    for (const opt of optionsGiven(text, program)) {
      if (!known.has(opt)) out.push(`${program} ${opt}`);
    }
  }
  return out;
}

function markdownFiles() {
  const docs = path.join(kRoot, 'docs');
  return [path.join(kRoot, 'README.md'),
    ...fs.readdirSync(docs).filter((n) => n.endsWith('.md')).map((n) => path.join(docs, n))];
}

test('the checks find what a fixture gets wrong', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ot-docs-'));
  try {
    fs.mkdirSync(path.join(dir, 'scripts'));
    fs.mkdirSync(path.join(dir, 'src', 'app'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'audit-helper'));
    fs.writeFileSync(path.join(dir, 'scripts', 'run'), '#!/bin/sh\n', { mode: 0o755 });
    fs.writeFileSync(path.join(dir, 'scripts', 'plain'), 'not executable\n', { mode: 0o644 });
    fs.writeFileSync(path.join(dir, 'src', 'app', 'modes.cpp'), 'if (a == "--mcp") {}\n');
    fs.writeFileSync(path.join(dir, 'audit-helper', 'main.cpp'), 'if (a == "--uid") {}\n');
    fs.writeFileSync(path.join(dir, 'other.md'), '# Sandboxes\n\n## Linux VMs & QEMU\n');
    const readme = [
      '# Title', '', 'Run `./scripts/run`, then `./scripts/plain` and `./scripts/gone`.', '',
      '```', 'ombrel-terminal --mcp', 'sudo ombrel-audit-helper --uid "$(id -u)" --sock /tmp/s', '```', '',
      'Or `ombrel-terminal --mcpp` and {"command": "ombrel-terminal", "args": ["--mcp", "--nope"]}.', '',
      '[ok](other.md) [ok](other.md#sandboxes) [ok](other.md#linux-vms--qemu) [ok](#title)',
      '[bad](missing.md) [bad](other.md#nowhere) [web](https://example.com/x)',
      '```', '[inside a fence](not-checked.md)', '```', '',
    ].join('\n');
    fs.writeFileSync(path.join(dir, 'README.md'), readme);

    assert.deepEqual(missingScripts(dir, readme), ['./scripts/plain', './scripts/gone']);
    assert.deepEqual(unknownOptions(dir, readme).sort(),
      ['ombrel-audit-helper --sock', 'ombrel-terminal --mcpp', 'ombrel-terminal --nope']);
    assert.deepEqual(brokenLinks(path.join(dir, 'README.md')), [
      'README.md: missing.md points at nothing',
      'README.md: other.md#nowhere names no heading there',
    ]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the README names scripts that exist and options the programs read', () => {
  const readme = fs.readFileSync(path.join(kRoot, 'README.md'), 'utf8');
  assert.ok(scriptsNamed(readme).length >= 2, 'the README names no ./scripts/...');
  assert.deepEqual(missingScripts(kRoot, readme), []);
  assert.ok(optionsGiven(readme, 'ombrel-terminal').includes('--mcp'), 'the README gives no option');
  for (const file of markdownFiles()) {
    assert.deepEqual(unknownOptions(kRoot, fs.readFileSync(file, 'utf8')), [], file);
  }
});

test('every relative link in README.md and docs/ resolves', () => {
  const files = markdownFiles();
  assert.ok(files.length > 1, 'docs/ holds no documents');
  assert.deepEqual(files.flatMap(brokenLinks), []);
});
