// The page side of the updater: wrappers of the update commands for the
// settings screen and the offer card, and the offer event between them.

import { callCommand } from '../../bridge/command';
import { errorText } from '../../bridge/errorText';
import { windowControl } from '../../shell/windowControl';

export interface Offer {
  version: string;
  size: number;
  notes?: { 'zh-CN'?: string; en?: string };
}

export interface CheckReply {
  available?: Offer | null;
  [field: string]: unknown;
}

export interface UpdateState {
  on: boolean;
  current: string;
  skip: string;
  available_in_build: boolean;
}

export const UPDATE_OFFER_EVENT = 'qv-update-offer';
export const AUTO_CHECK_DELAY = 8000;

type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
const call: Call = (cmd, args) => callCommand(cmd, args ?? {});

export async function checkUpdate(manual = false, c: Call = call): Promise<CheckReply | undefined> {
  try {
    return (await c('update.check', { manual })) as CheckReply;
  } catch {
    return undefined;
  }
}

export async function getUpdateState(c: Call = call): Promise<UpdateState | undefined> {
  try {
    return (await c('update.get', {})) as UpdateState;
  } catch {
    return undefined;
  }
}

export async function setUpdateCheck(on: boolean, c: Call = call): Promise<string | undefined> {
  try {
    await c('update.set', { on });
    return undefined;
  } catch (e) {
    return errorText(e);
  }
}

export async function skipUpdate(version: string, c: Call = call): Promise<void> {
  try {
    await c('update.skip', { version });
  } catch {
    // a skip that is not stored only means the offer may come back
  }
}

export async function downloadUpdate(c: Call = call): Promise<string | undefined> {
  try {
    await c('update.download', {});
    return undefined;
  } catch (e) {
    return errorText(e);
  }
}

/** Starts the installer; on success the window closes so the installer can replace the program. */
export async function installUpdate(version: string, c: Call = call, close: () => Promise<void> = () => windowControl('close')): Promise<string | undefined> {
  try {
    await c('update.install', { version });
  } catch (e) {
    return errorText(e);
  }
  await close();
  return undefined;
}

let checkedThisPage = false;

/** For tests: forget that this page has made its automatic check. */
export function resetAutoCheck(): void {
  checkedThisPage = false;
}

/**
 * Schedules the page's one automatic check after `delay`. The page counts as
 * checked only when the timer fires; cancelling before then (the card was
 * disabled or removed) leaves the next enabling to schedule it again. An offer
 * that arrives after cancelling is dropped.
 */
export function scheduleAutoCheck(
  onOffer: (offer: Offer) => void,
  delay: number = AUTO_CHECK_DELAY,
  check: () => Promise<CheckReply | undefined> = () => checkUpdate(false),
): () => void {
  if (checkedThisPage) return () => {};
  let live = true;
  const timer = setTimeout(() => {
    checkedThisPage = true;
    void check().then((r) => {
      if (live && r?.available) onOffer(r.available);
    });
  }, delay);
  return () => {
    live = false;
    clearTimeout(timer);
  };
}

/** Hands an offer found elsewhere (the settings' manual check) to the card. */
export function offerUpdate(offer: Offer): void {
  try {
    globalThis.dispatchEvent?.(new CustomEvent(UPDATE_OFFER_EVENT, { detail: offer }));
  } catch {
    // no window to tell
  }
}

/** The offer's notes in the interface language, else the Chinese ones, else none. */
export function offerNotes(offer: Offer, lang: string): string {
  const n = offer.notes ?? {};
  return (lang === 'en' ? n.en : undefined) ?? n['zh-CN'] ?? '';
}

/** The download size in whole megabytes, at least 1. */
export function offerMb(offer: Offer): number {
  return Math.max(1, Math.round((Number(offer.size) || 0) / 1_000_000));
}

export type CardState =
  | { name: 'idle' }
  | { name: 'offer'; offer: Offer }
  | { name: 'down'; offer: Offer }
  | { name: 'ready'; offer: Offer }
  | { name: 'fail'; offer: Offer; error: string };

/** An offer event is taken while idle, offering or failed; ignored while downloading or ready. */
export function takeOffer(s: CardState, offer: Offer): CardState {
  return s.name === 'down' || s.name === 'ready' ? s : { name: 'offer', offer };
}
