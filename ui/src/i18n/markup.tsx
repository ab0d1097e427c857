// Catalogue texts with marked-up spans: <b>…</b> bold, <g>…</g> bold in the
// success colour, <r>…</r> bold in the error colour, <br/> a line break.
// They become React elements; everything else, and every inserted value, stays
// text. Values are inserted with "<" swapped for a private-use character before
// the spans are found and swapped back inside the text nodes, so a file name or
// a mail subject can never open or close a span.

import { Fragment, createElement, type ReactNode } from 'react';
import type { i18n as I18n } from 'i18next';

const LT_STANDIN = '\uE000';
/** Marks inside an inserted value where a line may wrap; rendered as <wbr>. */
export const WRAP_MARK = '\uE001';
const SPAN = /<(\/?)(b|g|r)>|<br\s*\/>/g;

export type MarkupNode = string | { tag: 'br' } | { tag: 'b' | 'g' | 'r'; children: MarkupNode[] };

/** Splits a text into text runs, line breaks and the three kinds of bold span. */
export function parseMarkup(text: string): MarkupNode[] {
  const root: MarkupNode[] = [];
  const stack: { tag: 'b' | 'g' | 'r'; children: MarkupNode[]; open: string }[] = [];
  const top = () => (stack.length ? stack[stack.length - 1].children : root);
  const pushText = (s: string) => {
    if (!s) return;
    const list = top();
    const last = list[list.length - 1];
    if (typeof last === 'string') list[list.length - 1] = last + s;
    else list.push(s);
  };
  let pos = 0;
  SPAN.lastIndex = 0;
  for (let m = SPAN.exec(text); m; m = SPAN.exec(text)) {
    pushText(text.slice(pos, m.index));
    pos = m.index + m[0].length;
    if (!m[2]) {
      top().push({ tag: 'br' });
    } else if (!m[1]) {
      stack.push({ tag: m[2] as 'b' | 'g' | 'r', children: [], open: m[0] });
    } else if (stack.length && stack[stack.length - 1].tag === m[2]) {
      const done = stack.pop()!;
      top().push({ tag: done.tag, children: done.children });
    } else {
      pushText(m[0]); // a closing mark without its opening one stays text
    }
  }
  pushText(text.slice(pos));
  // An opening mark never closed stays text, its content kept in place.
  while (stack.length) {
    const open = stack.pop()!;
    pushText(open.open);
    for (const c of open.children) {
      if (typeof c === 'string') pushText(c);
      else top().push(c);
    }
  }
  return root;
}

function restore(s: string): string {
  return s.split(LT_STANDIN).join('<');
}

/** A text run, with a <wbr> for each wrap mark in it. */
function textRun(s: string, key: number): ReactNode {
  if (!s.includes(WRAP_MARK)) return restore(s);
  const runs = s.split(WRAP_MARK);
  return createElement(Fragment, { key }, ...runs.flatMap((r, j) => (j === 0 ? [restore(r)] : [createElement('wbr', { key: j }), restore(r)])));
}

function toReact(nodes: MarkupNode[]): ReactNode[] {
  return nodes.map((n, i) => {
    if (typeof n === 'string') return textRun(n, i);
    if (n.tag === 'br') return createElement('br', { key: i });
    const className = n.tag === 'b' ? undefined : `mk-${n.tag}`;
    return createElement('b', { key: i, className }, ...toReact(n.children));
  });
}

/** Renders a text with its marked-up spans as elements. */
export function renderMarkup(text: string): ReactNode {
  return createElement(Fragment, null, ...toReact(parseMarkup(text)));
}

/** Makes a value safe to insert into a marked-up text. */
export function shieldValue(v: unknown): unknown {
  return typeof v === 'string' ? v.replace(/</g, LT_STANDIN) : v;
}

/** The text of `key` with `args`, its spans rendered as elements. */
export function translateMarkup(inst: I18n, key: string, args: Record<string, unknown> = {}): ReactNode {
  const replace: Record<string, unknown> = {};
  for (const [name, v] of Object.entries(args)) replace[name] = shieldValue(v);
  const opts: Record<string, unknown> = { replace };
  if (typeof args.count === 'number') opts.count = args.count;
  return renderMarkup(inst.t(key, opts) as string);
}
