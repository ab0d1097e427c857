// An English text that exists only in counted forms ("_one", "_other") is found
// only when its call passes `count`; without it the page falls back to the
// Chinese text in the middle of an English screen. Every call in the page's
// sources with arguments written out is checked for it.
import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import en from '../../src/i18n/en.json';
import { flatten } from '../../src/i18n/translate';

const PLURAL = /_(one|other)$/;
const pairs = flatten(en);
const keys = new Set(pairs.map(([k]) => k));
const countedOnly = new Set(pairs.map(([k]) => k).filter((k) => PLURAL.test(k) && !keys.has(k.replace(PLURAL, ''))).map((k) => k.replace(PLURAL, '')));

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.tsx?$/.test(e.name) ? [p] : [];
  });
}

/** The top level of an argument object: nested calls and objects dropped. */
function topLevel(text: string): string {
  let out = text;
  for (let prev = ''; prev !== out;) {
    prev = out;
    out = out.replace(/\([^()]*\)|\{[^{}]*\}|\[[^[\]]*\]/g, '');
  }
  return out;
}

/**
 * Calls `t('key', { … })` or `tm('key', { … })` of a counted-only key whose
 * arguments lack `count`; a key chosen between two written out
 * (`t(on ? 'a' : 'b', { … })`) is checked for both.
 */
function uncounted(code: string, counted: ReadonlySet<string>): string[] {
  const out: string[] = [];
  for (const m of code.matchAll(/\b(?:t|tm)\((?:[\w.!?]+\s*\?\s*)?'([\w.]+)'(?:\s*:\s*'([\w.]+)')?,\s*\{/g)) {
    const key = [m[1], m[2]].find((k) => k !== undefined && counted.has(k));
    if (key === undefined) continue;
    let depth = 1;
    let j = (m.index ?? 0) + m[0].length;
    const start = j;
    for (; depth > 0 && j < code.length; j += 1) {
      if ('{(['.includes(code[j])) depth += 1;
      else if ('})]'.includes(code[j])) depth -= 1;
    }
    if (!/\bcount\b/.test(topLevel(code.slice(start, j - 1)))) out.push(key);
  }
  return out;
}

describe('counted texts', () => {
  it('finds a missing count only at the top level of the arguments', () => {
    const counted = new Set(['a.n', 'a.sum']);
    expect(uncounted("t('a.n', { n: 3 }); t('a.n', { n, count: n }); t('other', { n })", counted)).toEqual(['a.n']);
    expect(uncounted("tm('a.sum', { files: t('a.n', { count: 2 }), n: 1 })", counted)).toEqual(['a.sum']);
    expect(uncounted("tm('a.sum', {\n  files: x,\n  count: 1,\n})", counted)).toEqual([]);
    expect(uncounted("t(paused ? 'x.y' : 'a.n', { n, w })", counted)).toEqual(['a.n']);
    expect(uncounted("t(on ? 'a.n' : 'a.sum', { n, count: n })", counted)).toEqual([]);
  });

  it('are always called with count in the page', () => {
    const root = path.resolve(__dirname, '../../src');
    const found = sources(root).flatMap((f) => uncounted(fs.readFileSync(f, 'utf8'), countedOnly).map((k) => `${path.relative(root, f)}: ${k}`));
    expect(found).toEqual([]);
  });
});
