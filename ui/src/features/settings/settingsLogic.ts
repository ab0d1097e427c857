// What the settings page derives: the sections it lists and the one a
// navigation context opens, the words of a new synonym group, the order of
// the synonym table, the update check's result line and whether an LLM key
// must be entered again. Pure functions.

export const SECTIONS = ['mode', 'mail', 'syn', 'storage', 'llm', 'engine', 'env', 'diag', 'keys', 'privacy', 'about'] as const;
export type Section = (typeof SECTIONS)[number];

/** The sections listed in the navigation. */
export function visibleSections(ai: boolean, advanced: boolean): Section[] {
  return SECTIONS.filter((s) => (s === 'llm' || s === 'engine' ? ai : s === 'diag' ? advanced : true));
}

const DETAIL_WORDS: readonly [string[], Section][] = [
  [['邮箱'], 'mail'],
  [['运行环境'], 'env'],
  [['界面模式', '界面语言'], 'mode'],
  [['AI 引擎'], 'engine'],
  [['大模型'], 'llm'],
  [['存储'], 'storage'],
];

/**
 * The section a navigation context opens, or null to stay. `sec` may name a
 * section the navigation hides; "diag" outside advanced mode opens "mode".
 * Otherwise the first listed word found in `detail` decides.
 */
export function sectionFor(ctx: { sec?: unknown; detail?: unknown } | undefined, advanced: boolean): Section | null {
  if (!ctx) return null;
  if (typeof ctx.sec === 'string' && (SECTIONS as readonly string[]).includes(ctx.sec)) {
    return ctx.sec === 'diag' && !advanced ? 'mode' : (ctx.sec as Section);
  }
  if (typeof ctx.detail !== 'string') return null;
  const detail = ctx.detail;
  for (const [words, sec] of DETAIL_WORDS) if (words.some((w) => detail.includes(w))) return sec;
  return null;
}

const LIST_SEP = /[,，、]+/u;
const LATIN_OR_DIGIT_END = /[\p{Script=Latin}\p{N}]$/u;
const LATIN_OR_DIGIT_START = /^[\p{Script=Latin}\p{N}]/u;

/**
 * The words of a new synonym group. With a list comma anywhere, pieces are
 * split at the commas and then at spaces, and Latin words a space apart are
 * joined again ("new york" stays one word, "发票 receipt" is two). Without a
 * comma every space separates words.
 */
export function splitSynonymWords(text: string): string[] {
  if (!LIST_SEP.test(text)) return text.split(/\s+/u).map((w) => w.trim()).filter((w) => w !== '');
  const out: string[] = [];
  for (const piece of text.split(LIST_SEP)) {
    const parts = piece.split(/\s+/u).filter((p) => p !== '');
    const joined: string[] = [];
    for (const p of parts) {
      const last = joined.length - 1;
      if (last >= 0 && LATIN_OR_DIGIT_END.test(joined[last]) && LATIN_OR_DIGIT_START.test(p)) joined[last] += ` ${p}`;
      else joined.push(p);
    }
    out.push(...joined);
  }
  return out;
}

export interface SynonymGroup {
  id: string;
  scene: string;
  words: string[];
  builtin: boolean;
}

const idNumber = (id: string) => {
  const digits = id.replace(/\D/gu, '');
  return digits === '' ? 0 : Number(digits);
};

/** Scenes in order of first appearance among the groups sorted by their id's number. */
export function sceneOrder(groups: readonly SynonymGroup[]): string[] {
  const out: string[] = [];
  for (const g of [...groups].sort((a, b) => idNumber(a.id) - idNumber(b.id))) if (!out.includes(g.scene)) out.push(g.scene);
  return out;
}

/** The user's groups first, then the built-in ones by scene and id number; filtered by scene and find text. */
export function synonymRows(groups: readonly SynonymGroup[], scene: string, find: string): SynonymGroup[] {
  const scenes = sceneOrder(groups);
  const builtin = groups.filter((g) => g.builtin)
    .sort((a, b) => scenes.indexOf(a.scene) - scenes.indexOf(b.scene) || idNumber(a.id) - idNumber(b.id));
  const kw = find.trim();
  return [...groups.filter((g) => !g.builtin), ...builtin]
    .filter((g) => scene === '' || g.scene === scene)
    .filter((g) => kw === '' || g.words.some((w) => w.includes(kw)));
}

export const SCENE_SLUGS: Record<string, string> = {
  合同: 'contract', 工作: 'work', 租房: 'renting', 证件: 'ids', 联系方式: 'contacts', 学习: 'study', 医疗: 'medical',
  退款: 'refund', 生活: 'life', 保险: 'insurance', 出行: 'travel', 发票: 'invoice', 电脑: 'computer', 财务: 'finance',
  报销: 'expense', 房产: 'property', 人事: 'hr', 我加的: 'mine',
};

export interface UpdateCheckReply {
  available?: { version?: string } | null;
  skipped?: boolean;
  reason?: string;
  [field: string]: unknown;
}

/**
 * The update check's result line. A feed whose signature fails says the check
 * did not finish: it must never read as "you have the latest version".
 */
export function updateResultLine(reply: UpdateCheckReply | undefined, current: string): { key: string; args?: Record<string, unknown> } {
  if (!reply) return { key: 'settings.update.failed' };
  if (reply.available) {
    return { key: reply.skipped === true ? 'settings.update.foundSkipped' : 'settings.update.found', args: { v: reply.available.version ?? '' } };
  }
  if (reply.reason === 'offline') return { key: 'settings.update.offline' };
  if (reply.reason === 'bad_sig') return { key: 'settings.update.failed' };
  return { key: 'settings.update.latest', args: { v: current } };
}

export interface LlmSettings {
  provider?: string;
  model?: string;
  keySet?: boolean;
  keyLost?: boolean;
  keyHint?: string;
  test?: string;
  testMsg?: string;
  maxSnippets?: number;
  models?: string[];
}

/** A key recorded but gone, or a test that found no key: the user must enter it again. */
export function keyNeedsRefill(llm: LlmSettings): boolean {
  if (llm.keyLost === true) return true;
  const msg = llm.testMsg ?? '';
  return llm.test === 'error' && (msg.includes('还没填 API Key') || msg.includes('No API key yet'));
}
