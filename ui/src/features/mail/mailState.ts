// The mail state as the page reads it, the mail command wrappers, and the
// figures the mail card, list and history derive from one state. Each screen
// holds its own copy through `useMailState`: a "mail.state" load when it
// mounts, then every "qv://mail" push; no shared cache, no polling. A push
// that repeats parts of the state it replaces keeps those parts' own objects,
// so figures and rows over unchanged mail are not worked out or drawn again.

import { useEffect, useRef, useState } from 'react';
import { listenEvent } from '../../bridge/command';
import { callResult, pageDeps, type CmdResult, type HelperDeps } from '../../helpers/commands';
import { markArrival } from '../../helpers/perfMark';
import { shareEqual } from '../../helpers/shareEqual';
import { MAIL_LEVELS, type MailLevel } from './mailTexts';

export interface StoredMessage {
  err?: string;
  errKey?: string;
  errArgs?: Record<string, unknown>;
}

export interface MailAccountView extends StoredMessage {
  id: string;
  kind: string;
  address: string;
  host?: string;
  port?: number;
  ai?: boolean;
  status: string;
  lastCheck?: number;
}

export interface MailAtt {
  name: string;
  kb: number;
}

export interface MailItemView {
  id: string;
  accountId: string;
  at: number;
  from: string;
  fromName: string;
  to: string;
  subject: string;
  level: MailLevel;
  reasons: string[];
  summary: string;
  forwarded: boolean;
  via?: string;
  attachments: MailAtt[];
  savedPath?: string;
  originalAvailable: boolean;
  isNew: boolean;
}

export interface MailCheckView extends StoredMessage {
  id: string;
  at: number;
  accountId: string;
  address: string;
  manual: boolean;
  days: number;
  found: number;
  fresh: number;
  saved: number;
  fix?: string;
  fixKey?: string;
  fixArgs?: Record<string, unknown>;
}

export interface MailSettings {
  saveDir: string;
  interval: number;
  autoDays: number;
  manualDays: number;
  vip: string[];
}

export interface MailStatePayload {
  accounts: MailAccountView[];
  settings: MailSettings;
  items: MailItemView[];
  checks: MailCheckView[];
  checking: boolean;
}

export const MAIL_EVENT = 'qv://mail';
export const DAY_MS = 86_400_000;

/** What a subscription needs of the page; tests pass their own. */
export interface MailSource {
  load: () => Promise<CmdResult<MailStatePayload>>;
  listen: (handler: (payload: unknown) => void) => () => void;
}

export const pageMailSource: MailSource = {
  load: () => loadMailState(),
  listen: (h) => listenEvent(MAIL_EVENT, h),
};

/**
 * Starts one subscription: the load's reply and every push go to `keep` until the
 * returned stop is called; a reply arriving after the stop is dropped.
 */
export function subscribeMail(source: MailSource, keep: (s: MailStatePayload) => void): () => void {
  let live = true;
  let last: MailStatePayload | undefined;
  const take = (p: MailStatePayload) => {
    markArrival(p);
    last = shareEqual(last, p);
    keep(last);
  };
  const off = source.listen((p) => {
    if (live && p !== null && typeof p === 'object') take(p as MailStatePayload);
  });
  void source.load().then((r) => {
    if (live && r.ok) take(r.data);
  });
  return () => {
    live = false;
    off();
  };
}

/** The latest mail state of this screen, or undefined until the first has arrived. */
export function useMailState(source: MailSource = pageMailSource): MailStatePayload | undefined {
  const [state, setState] = useState<MailStatePayload | undefined>(undefined);
  useEffect(() => subscribeMail(source, setState), [source]);
  return state;
}

export { shareEqual };

/**
 * A figure over a window of time, kept while its inputs are the same objects
 * and the clock has not passed the time `work` said it holds until.
 */
export function useTimedMemo<T>(work: (now: number) => { value: T; until: number }, deps: readonly unknown[], now: number): T {
  const kept = useRef<{ deps: readonly unknown[]; value: T; until: number } | null>(null);
  const k = kept.current;
  if (k && now <= k.until && k.deps.length === deps.length && k.deps.every((d, i) => Object.is(d, deps[i]))) return k.value;
  const r = work(now);
  kept.current = { deps, value: r.value, until: r.until };
  return r.value;
}

/** Until when a set of mails in a window `span` long stays the same: the oldest one leaves first. */
export function windowHolds(items: readonly MailItemView[], span: number): number {
  let oldest = Infinity;
  for (const i of items) if (i.at < oldest) oldest = i.at;
  return oldest + span;
}

// ---- Command wrappers: each answers a CmdResult and never throws. ----

export interface AccountForm {
  kind: string;
  address: string;
  password: string;
  host?: string;
  port?: number;
}

export interface MailTestReply extends StoredMessage {
  ok: boolean;
  msg?: string;
  msgKey?: string;
  msgArgs?: Record<string, unknown>;
  inbox?: number;
  fix?: string;
  fixKey?: string;
  fixArgs?: Record<string, unknown>;
}

/** The five account fields as sent: host and port only for a server of the user's own. */
export function accountArgs(f: AccountForm): Record<string, unknown> {
  const args: Record<string, unknown> = { kind: f.kind, address: f.address, password: f.password };
  if (f.kind === 'imap') {
    args.host = f.host ?? '';
    args.port = f.port;
  }
  return args;
}

export type FindOriginalTarget = { accountId: string; messageKey: string } | { fileId: string };

/** The arguments of a find-original request: the file id, else the account and message key; nothing else. */
export function openOriginalArgs(target: FindOriginalTarget): Record<string, unknown> {
  if ('fileId' in target) return { fileId: target.fileId };
  return { accountId: target.accountId, messageKey: target.messageKey };
}

export const loadMailState = (d: HelperDeps = pageDeps) => callResult<MailStatePayload>('mail.state', {}, d);
export const testAccount = (f: AccountForm, d: HelperDeps = pageDeps) => callResult<MailTestReply>('mail.test', accountArgs(f), d);
export const addAccount = (f: AccountForm, d: HelperDeps = pageDeps) => callResult('mail.add_account', accountArgs(f), d);
export const removeAccount = (id: string, d: HelperDeps = pageDeps) => callResult('mail.remove_account', { id }, d);
export const setAccountAi = (id: string, on: boolean, d: HelperDeps = pageDeps) => callResult('mail.set_ai', { id, on }, d);
export const setMailSettings = (part: Partial<MailSettings>, d: HelperDeps = pageDeps) => callResult('mail.set_settings', part, d);
export const checkNow = (d: HelperDeps = pageDeps) => callResult('mail.check_now', { manual: true }, d);
export const retryAccount = (accountId: string, d: HelperDeps = pageDeps) => callResult('mail.retry_account', { accountId }, d);
export const revealSaved = (path: string, d: HelperDeps = pageDeps) => callResult('mail.reveal', { path }, d);
export const openHelp = (kind: string, d: HelperDeps = pageDeps) => callResult<{ opened: boolean }>('mail.open_help', { kind }, d);
export const openOriginal = (target: FindOriginalTarget, d: HelperDeps = pageDeps) =>
  callResult<{ opened: boolean }>('mail.open_original', openOriginalArgs(target), d);

// ---- Figures ----

/** An account whose last check failed: any status other than "ok" and "never". */
export function accountFailed(a: MailAccountView): boolean {
  return a.status !== 'ok' && a.status !== 'never';
}

function rank(level: MailLevel): number {
  return (MAIL_LEVELS[level] ?? MAIL_LEVELS.low).rank;
}

/**
 * Mails of the same minute in the order of their ids: the core may list them in
 * any order, and a push must not swap rows that did not change.
 */
function byId(a: MailItemView, b: MailItemView): number {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export interface HomeFigures {
  window: MailItemView[];
  important: MailItemView[];
  fresh: number;
  high: number;
  mid: number;
  lastCheck: number;
  failed: MailAccountView[];
}

/** The home card's figures over the last `autoDays` days at `now`. */
export function homeFigures(s: MailStatePayload, now: number): HomeFigures {
  const from = now - s.settings.autoDays * DAY_MS;
  const window = s.items.filter((i) => i.at >= from);
  const important = window
    .filter((i) => i.level !== 'low')
    .sort((a, b) => rank(a.level) - rank(b.level) || b.at - a.at || byId(a, b));
  return {
    window,
    important,
    fresh: window.filter((i) => i.isNew).length,
    high: important.filter((i) => i.level === 'high').length,
    mid: important.filter((i) => i.level === 'mid').length,
    lastCheck: s.accounts.reduce((m, a) => Math.max(m, a.lastCheck ?? 0), 0),
    failed: s.accounts.filter(accountFailed),
  };
}

/** Rows the home card shows at most. */
export const HOME_ROWS = 5;
/** Checks the history card shows at most. */
export const HISTORY_ROWS = 10;

export interface MailList {
  direct: MailItemView[];
  forwarded: MailItemView[];
  directNote: string;
  forwardedNote: string;
}

/** The list dialog's two lists over the last `manualDays` days, oldest first. */
export function mailList(s: MailStatePayload, importantOnly: boolean, now: number, sep: string): MailList {
  const from = now - s.settings.manualDays * DAY_MS;
  const items = s.items
    .filter((i) => i.at >= from && (!importantOnly || i.level !== 'low'))
    .sort((a, b) => a.at - b.at || byId(a, b));
  const forwarded = items.filter((i) => i.forwarded);
  const vias = [...new Set(forwarded.map((i) => i.via ?? '').filter((v) => v !== ''))];
  return {
    direct: items.filter((i) => !i.forwarded),
    forwarded,
    directNote: s.accounts.map((a) => a.address).join(sep),
    forwardedNote: vias.length > 0 ? vias.join(sep) : '—',
  };
}
