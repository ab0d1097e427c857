// Fixed mail texts and labels: importance levels, the time label of a mail row,
// and the English rendering of the Chinese texts the core writes into mail
// records (hidden subjects of security mail, importance reasons, names of mail
// search hits, attachment errors). Pure functions of their inputs; the
// catalogue function and language are passed in so tests and screens agree.
//
// Subjects, sender names and addresses inside these texts come from whoever
// sent the mail: they only ever travel as catalogue arguments (inserted without
// escaping) and the result is shown as a text node, never as markup.

import { formatDayWithTime } from '../../i18n/format';

export type TextFn = (key: string, args?: Record<string, unknown>) => string;

export type MailLevel = 'high' | 'mid' | 'low';

export interface MailLevelStyle {
  rank: number;
  key: string;
  color: string;
  bg: string;
}

/** Importance levels in sort order. */
export const MAIL_LEVELS: Record<MailLevel, MailLevelStyle> = {
  high: { rank: 0, key: 'mail.level.high', color: '#b42318', bg: '#fde8e6' },
  mid: { rank: 1, key: 'mail.level.mid', color: '#9a5b00', bg: '#fff1d6' },
  low: { rank: 2, key: 'mail.level.low', color: '#5b6472', bg: '#eef0f3' },
};

/** The style of a level; an unknown level reads as low. */
export function mailLevel(level: unknown): MailLevelStyle {
  return MAIL_LEVELS[(level as MailLevel)] ?? MAIL_LEVELS.low;
}

/** Whole calendar days from the local date of `b` to the local date of `a`. */
export function calendarDaysBetween(a: Date, b: Date): number {
  // Counting on the civil dates keeps a 23- or 25-hour day (a clock change) one day long.
  const da = Date.UTC(a.getFullYear(), a.getMonth(), a.getDate());
  const db = Date.UTC(b.getFullYear(), b.getMonth(), b.getDate());
  return Math.round((da - db) / 86_400_000);
}

/** "Today 9:05", "Yesterday 23:59", else the short day with the time. */
export function mailTimeLabel(ms: number, t: TextFn, lang: string, now: number = Date.now()): string {
  const d = new Date(ms);
  const hm = `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;
  const days = calendarDaysBetween(new Date(now), d);
  if (days === 0) return t('mail.time.today', { hm });
  if (days === 1) return t('mail.time.yesterday', { hm });
  return formatDayWithTime(d, hm, lang.startsWith('en') ? 'en' : 'zh-CN');
}

export type MailTextKind = 'subject' | 'summary' | 'reason' | 'label' | 'error' | 'resultName';

/** Exact backend texts by kind. */
export const MAIL_FIXED_TEXTS: Record<MailTextKind, Record<string, string>> = {
  subject: {
    '（安全类邮件，标题已隐藏）': 'mail.fixed.hidden.subject',
    '（无主题）': 'mail.fixed.noSubject',
  },
  summary: { '安全类邮件，内容已隐藏。请到邮箱里查看。': 'mail.fixed.hidden.summary' },
  reason: { '安全类邮件，内容已隐藏': 'mail.fixed.hidden.reason' },
  label: { '邮件正文': 'mail.fixed.bodyLabel' },
  error: {
    '附件解析超过资源限制': 'mail.fixed.err.limit',
    '需要已安装的 AI 引擎才能识别': 'mail.fixed.err.needEngine',
    '附件未能解析': 'mail.fixed.err.parseFailed',
    '附件超过本次读取预算': 'mail.fixed.err.readBudget',
    '附件超过本次临时写入预算': 'mail.fixed.err.writeBudget',
    '附件没有可解析文字': 'mail.fixed.err.noText',
    '邮件超过单封读取预算': 'mail.fixed.err.mailBudget',
  },
  resultName: {},
};

type PatternHit = { key: string; args?: Record<string, unknown> } | null;

interface MailPattern {
  kind: MailTextKind;
  re: RegExp;
  /** The key and arguments for a match, or null when this pattern yields nothing. */
  build: (m: RegExpExecArray, t: TextFn) => PatternHit;
}

const INSTITUTIONS: Record<string, string> = {
  政府: 'mail.fixed.reason.inst.gov',
  学校: 'mail.fixed.reason.inst.school',
  银行: 'mail.fixed.reason.inst.bank',
};

const fixed = (key: string) => () => ({ key });

/** Patterns over whole texts, compiled once, tried in order. */
export const MAIL_FIXED_PATTERNS: readonly MailPattern[] = [
  { kind: 'reason', re: /^你在邮箱里加了星标$/u, build: fixed('mail.fixed.reason.starred') },
  { kind: 'reason', re: /^群发邮件（带退订链接）$/u, build: fixed('mail.fixed.reason.bulk') },
  { kind: 'reason', re: /^验证码或安全提醒类邮件：不保存正文$/u, build: fixed('mail.fixed.reason.sensitive') },
  { kind: 'reason', re: /^没有命中重要规则$/u, build: fixed('mail.fixed.reason.none') },
  {
    kind: 'reason', re: /^重要词：([\s\S]+)$/u,
    build: (m) => ({ key: 'mail.fixed.reason.keywords', args: { words: m[1].split('、').join(', ') } }),
  },
  { kind: 'reason', re: /^带附件：([\s\S]+)$/u, build: (m) => ({ key: 'mail.fixed.reason.attachments', args: { names: m[1] } }) },
  { kind: 'reason', re: /^7 天内有截止日期：(\d{2}-\d{2})$/u, build: (m) => ({ key: 'mail.fixed.reason.deadline', args: { date: m[1] } }) },
  {
    kind: 'reason', re: /^发件机构：([\s\S]+)$/u,
    build: (m, t) => {
      const key = INSTITUTIONS[m[1]];
      return key ? { key: 'mail.fixed.reason.institution', args: { kind: t(key) } } : null;
    },
  },
  { kind: 'reason', re: /^营销地址：([\s\S]+)@$/u, build: (m) => ({ key: 'mail.fixed.reason.marketing', args: { local: m[1] } }) },
  { kind: 'reason', re: /^重要联系人：([\s\S]+)$/u, build: (m) => ({ key: 'mail.fixed.reason.vip', args: { who: m[1] } }) },
  { kind: 'resultName', re: /^邮件正文：([\s\S]*)$/u, build: (m) => ({ key: 'mail.fixed.result.body', args: { subject: m[1] } }) },
  // A label ending in a file extension wins, so a label that itself holds "（" is not cut short.
  {
    kind: 'resultName', re: /^邮件附件：([\s\S]*?\.[\p{L}\p{N}]{1,8})（([\s\S]*)）$/u,
    build: (m) => ({ key: 'mail.fixed.result.attach', args: { label: m[1], subject: m[2] } }),
  },
  {
    kind: 'resultName', re: /^邮件附件：([\s\S]*?)（([\s\S]*)）$/u,
    build: (m) => ({ key: 'mail.fixed.result.attach', args: { label: m[1], subject: m[2] } }),
  },
];

/** The English rendering of a fixed backend text; any other text, or any other language, unchanged. */
export function translateMailText(text: string, kind: MailTextKind, t: TextFn, lang: string): string {
  if (!lang.startsWith('en') || !text) return text;
  const exact = MAIL_FIXED_TEXTS[kind]?.[text];
  if (exact) return t(exact);
  if (kind !== 'reason' && kind !== 'resultName') return text;
  for (const p of MAIL_FIXED_PATTERNS) {
    if (p.kind !== kind) continue;
    const m = p.re.exec(text);
    if (!m) continue;
    const hit = p.build(m, t);
    if (hit) return t(hit.key, hit.args ?? {});
  }
  return text;
}

/** The size of an attachment: "1.5 MB" from 1024 KB on, else "1023 KB". */
export function attachmentSize(kb: number): string {
  return kb >= 1024 ? `${(kb / 1024).toFixed(1)} MB` : `${kb} KB`;
}

// As above: a label ending in a file extension wins, so a label that holds "（" is not cut short.
const MAIL_ATTACH_NAMES = [/^邮件附件：([\s\S]*?\.[\p{L}\p{N}]{1,8})（([\s\S]*)）$/u, /^邮件附件：([\s\S]*?)（([\s\S]*)）$/u];
const MAIL_KIND = /^(?:邮件正文|邮件附件)：/u;

/**
 * A mail search hit's name without the kind the program puts before it (the
 * hit's label says the kind once, in the page's language): a body's subject,
 * or an attachment's label with its subject in brackets.
 */
export function mailHitName(name: string, lang: string): string {
  const attach = MAIL_ATTACH_NAMES.map((re) => re.exec(name)).find((m) => m !== null);
  if (attach) return lang.startsWith('en') ? `${attach[1]} (${attach[2]})` : `${attach[1]}（${attach[2]}）`;
  return name.replace(MAIL_KIND, '');
}

/** A mail hit's snippet without that kind where it starts with the hit's name. */
export function mailHitSnippet(snippet: string): string {
  return snippet.replace(MAIL_KIND, '');
}
