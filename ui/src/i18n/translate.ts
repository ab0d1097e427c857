// Translation of what the back end says. The back end writes Chinese and, where
// it can, attaches a message key with arguments. In English mode the page renders
// the key from its catalogue; a Chinese text that arrives without a key is
// recognised against the catalogue's Chinese templates and rendered by its key.
// In Chinese mode the back end's own text is always shown.
// Single-threaded; the pattern list and the match cache live for the page's life.

import { catalogue, isEnglish } from './catalogue';
import { BRAND } from './sources';
import type { SourceItem } from '../bridge/snapshotStore';

export type Args = Record<string, unknown>;
export interface KeyMatch {
  key: string;
  args: Args;
}

/** Keys whose Chinese text takes part in recognition. */
const RECOGNISABLE =
  /^(msg\.(batch|fail|parse|copy)\.|msg\.storage\.label[A-Z]|msg\.smart\.presetName$|msg\.mail\.(why|fix|kind)\.|err\.)/;
/** Placeholders that only ever hold digits. */
const NUMERIC_NAMES = new Set(['count', 'locs', 'secs', 'mb', 'bytes', 'limit']);
/** Placeholders whose captured text is itself a recognisable back-end text. */
const NESTED = new Set(['msg.fail.retrySoon|why', 'msg.fail.kitIncomplete|why', 'msg.parse.budget|resource', 'msg.mail.why.auth|name']);
const ALIASES: Record<string, string> = {
  'adv.reindex.task': 'msg.reindex.task',
  'adv.reindex.done': 'msg.reindex.done',
};
/** A template with fewer literal characters than this would match almost anything. */
const MIN_LITERAL = 2;

interface TextPattern {
  key: string;
  re: RegExp;
  names: string[];
  lit: number;
}

let patterns: TextPattern[] | null = null;
const matchCache = new Map<string, KeyMatch | null>();
let labelMap = new Map<string, KeyMatch>();
let lastSources: unknown = undefined;

function text(v: unknown): string {
  return v === null || v === undefined ? '' : String(v);
}

/** The English text of a back-end message key with its args, or null. */
export function translateKey(key: string, args: Args = {}): string | null {
  const k = ALIASES[key] ?? key;
  if (!isEnglish() || !(k.startsWith('err.') || k.startsWith('msg.'))) return null;
  const opts = lookupOptions(translateArgs(args));
  if (!catalogue.exists(k, opts)) return null;
  return catalogue.t(k, opts) as string;
}

/**
 * Look-up options for message args. The values go under `replace`, so an
 * argument named like an option of the catalogue ("lng", "context") stays a value.
 */
export function lookupOptions(args: Args): { replace: Args; count?: number } {
  return typeof args.count === 'number' ? { replace: args, count: args.count } : { replace: args };
}

/** Converts message arguments to texts the catalogue can insert. */
export function translateArgs(args: Args): Args {
  const out: Args = {};
  for (const [name, v] of Object.entries(args ?? {})) {
    if (Array.isArray(v)) {
      out[name] = v.map((e) => translateArgValue(text(e))).join(catalogue.t('common.listSep') as string);
    } else if (v !== null && typeof v === 'object') {
      const o = v as { key?: unknown; args?: unknown; text?: unknown };
      let t: string | null = null;
      if (typeof o.key === 'string') {
        const inner = o.args !== null && typeof o.args === 'object' ? (o.args as Args) : {};
        t = translateKey(o.key, inner);
      }
      out[name] = t ?? text(o.text);
    } else if (v === null || v === undefined) {
      out[name] = '';
    } else {
      out[name] = translateArgValue(String(v));
    }
  }
  const count = out.count;
  if (typeof count === 'string' && /^[0-9]+$/.test(count)) out.count = Number(count);
  return out;
}

function translateArgValue(t: string): string {
  const label = labelMap.get(t);
  if (label) {
    const r = translateKey(label.key, label.args);
    return r ? r : t;
  }
  if (isEnglish()) {
    const m = matchBackendText(t);
    if (m && m.key.startsWith('msg.storage.label')) return translateKey(m.key, m.args) ?? t;
  }
  return t;
}

function escapeLiteral(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Flattens a dictionary into (dotted key, text) pairs, depth first in order. */
export function flatten(tree: unknown, prefix = '', out: [string, string][] = []): [string, string][] {
  if (tree !== null && typeof tree === 'object') {
    for (const [name, child] of Object.entries(tree as Record<string, unknown>)) {
      const key = prefix ? `${prefix}.${name}` : name;
      if (typeof child === 'string') out.push([key, child]);
      else flatten(child, key, out);
    }
  }
  return out;
}

/** Builds the recognition pattern of one Chinese template, or null when too loose. */
export function buildPattern(key: string, template: string): TextPattern | null {
  const t = template.split('$t(brand)').join(BRAND.zh);
  const names: string[] = [];
  let src = '';
  let last = 0;
  const ph = /\{\{(\w+)\}\}/g;
  for (let m = ph.exec(t); m; m = ph.exec(t)) {
    src += escapeLiteral(t.slice(last, m.index));
    const name = m[1];
    const seen = names.indexOf(name);
    if (seen >= 0) src += `\\${seen + 1}`;
    else {
      names.push(name);
      src += NUMERIC_NAMES.has(name) ? '(\\d+)' : '([\\s\\S]+?)';
    }
    last = m.index + m[0].length;
  }
  src += escapeLiteral(t.slice(last));
  const lit = t.replace(/\{\{\w+\}\}/g, '').trim().length;
  if (lit < MIN_LITERAL) return null;
  return { key, re: new RegExp(`^${src}$`), names, lit };
}

function buildPatterns(): TextPattern[] {
  const zh = catalogue.getResourceBundle('zh-CN', 'translation') as unknown;
  const list: TextPattern[] = [];
  for (const [key, value] of flatten(zh)) {
    if (!RECOGNISABLE.test(key)) continue;
    const p = buildPattern(key, value);
    if (p) list.push(p);
  }
  return list;
}

/** The message key and args whose Chinese template matches `t`, or null. */
export function matchBackendText(t: string | null | undefined): KeyMatch | null {
  if (!t) return null;
  if (matchCache.has(t)) return matchCache.get(t) ?? null;
  matchCache.set(t, null); // a nested match that returns to this text ends here
  if (!patterns) patterns = buildPatterns();
  let best: KeyMatch | null = null;
  let bestLit = -1;
  let ambiguous = false;
  for (const p of patterns) {
    if (p.lit < bestLit) continue;
    const m = p.re.exec(t);
    if (!m) continue;
    const args: Args = {};
    let dropped = false;
    p.names.forEach((name, i) => {
      if (dropped) return;
      const captured = m[i + 1];
      if (NESTED.has(`${p.key}|${name}`)) {
        const inner = matchBackendText(captured);
        if (inner) args[name] = { text: captured, key: inner.key, args: inner.args };
        else dropped = true;
      } else {
        args[name] = captured;
      }
    });
    if (dropped) continue;
    if (p.lit > bestLit) {
      best = { key: p.key, args };
      bestLit = p.lit;
      ambiguous = false;
    } else if (p.lit === bestLit && best && p.key !== best.key) {
      ambiguous = true;
    }
  }
  const result = ambiguous ? null : best;
  matchCache.set(t, result);
  return result;
}

/** The English text of a recognised Chinese back-end text, or null. */
export function recognizeText(t: string): string | null {
  if (!isEnglish()) return null;
  const m = matchBackendText(t);
  return m ? translateKey(m.key, m.args) : null;
}

/** A back-end text in the interface language: by its key when given, else recognised. */
export function localizeText(t: string | null | undefined, key?: string | null, args?: Args | null): string | undefined {
  if (t === null || t === undefined) return undefined;
  if (!key) return recognizeText(t) ?? t;
  return translateKey(key, args ?? {}) ?? t;
}

/** The label of a source or proposed folder in the interface language. */
export function itemLabel(item: { label?: string; labelKey?: string; labelArgs?: Args }): string | undefined {
  return localizeText(item.label, item.labelKey, item.labelArgs);
}

/** The AI engine's installation stage in the interface language. */
export function stageLabel(item: { stage?: string; stageId?: string }): string | undefined {
  return localizeText(item.stage, item.stageId ? `msg.stage.${item.stageId}` : undefined);
}

/** Rebuilds the label map from the snapshot's sources unless it is the same list. */
export function setSources(sources: SourceItem[] | undefined): void {
  if (sources === lastSources) return;
  lastSources = sources;
  const map = new Map<string, KeyMatch>();
  const plain = new Set<string>();
  for (const s of sources ?? []) {
    if (typeof s.label !== 'string') continue;
    if (s.labelKey) map.set(s.label, { key: s.labelKey, args: s.labelArgs ?? {} });
    else plain.add(s.label);
  }
  for (const label of plain) map.delete(label);
  labelMap = map;
}

const STORAGE_STATUS_KEYS: Record<string, string> = {
  offline: 'settings.storage.stOffline',
  not_connected: 'settings.storage.stNotConnected',
  connecting: 'settings.storage.stConnecting',
  error: 'settings.storage.stError',
};

/** The text of a storage location's status, or null when it is fine. */
export function storageStatusText(t: (key: string) => string, status: string): string | null {
  if (status === 'ok') return null;
  return t(STORAGE_STATUS_KEYS[status] ?? STORAGE_STATUS_KEYS.not_connected);
}

/** The file name with the extension appended unless it already ends with it. */
export function withExtension(name: string, ext: string | null | undefined): string {
  if (!ext) return name;
  if (name.toLowerCase().endsWith(`.${ext}`.toLowerCase())) return name;
  return `${name}.${ext}`;
}

/** Publishes the translators as page globals for modules that must not import them. */
export function publishTranslators(): void {
  const g = globalThis as { __qvErrTr?: typeof translateKey; __qvRecogTr?: typeof recognizeText };
  g.__qvErrTr = translateKey;
  g.__qvRecogTr = recognizeText;
}
