// What the mail settings section and the add-mailbox wizard decide before
// anything is sent: the important-contact field and the new-account arguments.

import type { AccountForm } from './mailState';

export type VipOutcome = { kind: 'none' } | { kind: 'bad' } | { kind: 'same' } | { kind: 'save'; vip: string[] };

/** At least one character that is neither "@" nor blank on each side of one "@". */
const VIP_ADDRESS = /^[^@\s]+@[^@\s]+$/u;

/** What adding the field text to the list does: nothing, a warning, nothing new, or the new list. */
export function vipAdd(field: string, list: readonly string[]): VipOutcome {
  const a = field.trim().toLowerCase();
  if (a === '') return { kind: 'none' };
  if (!VIP_ADDRESS.test(a)) return { kind: 'bad' };
  if (list.includes(a)) return { kind: 'same' };
  return { kind: 'save', vip: [...list, a] };
}

export const DAY_CHOICES = [3, 5, 7, 10, 30] as const;
export const INTERVAL_CHOICES = [15, 30, 60, 0] as const;
export const DEFAULT_PORT = 993;

export interface PresetView {
  kind: string;
  id: string;
  steps: number;
}

/** Providers in the order offered; texts are catalogue keys under "mail.preset.<id>.". */
export const MAIL_PRESETS: readonly PresetView[] = [
  { kind: 'gmail', id: 'gmail', steps: 4 },
  { kind: 'qq', id: 'qq', steps: 4 },
  { kind: '163', id: 'n163', steps: 3 },
  { kind: '126', id: 'n126', steps: 3 },
  { kind: 'imap', id: 'imap', steps: 3 },
];

export function presetOf(kind: string): PresetView {
  return MAIL_PRESETS.find((p) => p.kind === kind) ?? MAIL_PRESETS[MAIL_PRESETS.length - 1];
}

/** The official help pages the core opens, shown for copying when it cannot. */
export const PROVIDER_HELP: Record<string, { nameKey: string; url: string }> = {
  gmail: { nameKey: 'mail.preset.gmail.name', url: 'https://myaccount.google.com/apppasswords' },
  qq: { nameKey: 'mail.preset.qq.name', url: 'https://service.mail.qq.com/detail/106/985' },
};

export interface WizardFields {
  kind: string;
  address: string;
  password: string;
  host: string;
  port: string;
}

/** The port as sent: the number typed, or 993 when it is not a positive whole number. */
export function portNumber(text: string): number {
  const s = text.trim();
  if (!/^\d+$/u.test(s)) return DEFAULT_PORT;
  const n = Number(s);
  return n > 0 && n <= 65535 ? n : DEFAULT_PORT;
}

/** The new-account arguments: the password exactly as typed, host and port only for a server of one's own. */
export function newAccount(f: WizardFields): AccountForm {
  const base: AccountForm = { kind: f.kind, address: f.address.trim(), password: f.password };
  if (f.kind !== 'imap') return base;
  return { ...base, host: f.host.trim(), port: portNumber(f.port) };
}

/**
 * The white space the back end removes from an app password before storing it.
 * Not `\s`: that also takes U+FEFF, which is kept.
 */
const STORED_BLANKS = /\p{White_Space}/gu;

/**
 * The number of characters of the password as it is stored for an account of
 * `kind`: a provider's app password without any white space; the login password
 * of a server of one's own ("imap") as typed, unless it is blanks alone.
 */
export function passwordLength(pw: string, kind: string): number {
  const bare = pw.replace(STORED_BLANKS, '');
  return [...(kind === 'imap' && bare !== '' ? pw : bare)].length;
}
