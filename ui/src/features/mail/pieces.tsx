// Small pieces every mail screen shares: the level pill, the retry button and
// the find-original button. Each button keeps its own busy state; a request
// that fails becomes a warning toast and the button is usable again.

import { useRef, useState } from 'react';
import { ExternalLink, Loader2, RefreshCw } from 'lucide-react';
import './mail.css';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { appStore } from '../../store/appStore';
import { mailLevel } from './mailTexts';
import { openOriginal, retryAccount, type FindOriginalTarget } from './mailState';
import type { CmdResult } from '../../helpers/commands';

export function LevelPill({ level }: { level: string }) {
  const { t } = useTexts();
  const s = mailLevel(level);
  return (
    <span className="pill mlevel" style={{ color: s.color, background: s.bg }}>
      {t(s.key)}
    </span>
  );
}

export function Spinner({ size = 14 }: { size?: number }) {
  return <Loader2 size={size} className="spin" aria-hidden="true" />;
}

/**
 * Runs `send` unless a run is already out. The flag lives outside the render
 * state, so a second click arriving before the busy re-render is ignored too.
 */
export function guardedRun<T>(flag: { current: boolean }, send: () => Promise<T>, done: (v: T | undefined) => void): Promise<void> {
  if (flag.current) return Promise.resolve();
  flag.current = true;
  return send()
    .then((v) => done(v), () => done(undefined))
    .finally(() => {
      flag.current = false;
    });
}

export function RetryAccountButton({ accountId, checking }: { accountId: string; checking: boolean }) {
  const { t } = useTexts();
  const flag = useRef(false);
  const [busy, setBusy] = useState(false);
  const click = () => {
    if (checking || flag.current) return;
    setBusy(true);
    void guardedRun(flag, () => retryAccount(accountId), (r) => {
      setBusy(false);
      if (r && !r.ok) appStore.getState().toast('warn', r.msg);
    });
  };
  return (
    <ActionButton id="mail.retry_account" className="link bad" disabled={checking || busy} onClick={click}>
      {busy ? <Spinner size={12} /> : <RefreshCw size={12} aria-hidden="true" />} {t(busy ? 'mail.retrying' : 'mail.retry')}
    </ActionButton>
  );
}

/** The toast for a find-original reply. */
export function findOriginalToast(r: CmdResult<{ opened: boolean }> | undefined, t: (k: string) => string): { kind: 'warn' | 'info'; text: string } {
  if (r && !r.ok) return { kind: 'warn', text: r.msg };
  if (r && r.data && (r.data as { opened?: unknown }).opened === true) return { kind: 'info', text: t('mail.orig.requested') };
  return { kind: 'warn', text: t('mail.orig.failed') };
}

export function FindOriginalButton({ target, fileId }: { target?: FindOriginalTarget; fileId?: string }) {
  const { t } = useTexts();
  const flag = useRef(false);
  const [busy, setBusy] = useState(false);
  const to: FindOriginalTarget | null = target ?? (fileId ? { fileId } : null);
  if (!to) return null;
  const click = () => {
    if (flag.current) return;
    setBusy(true);
    void guardedRun(flag, () => openOriginal(to), (r) => {
      setBusy(false);
      const n = findOriginalToast(r, t);
      appStore.getState().toast(n.kind, n.text);
    });
  };
  return (
    <div className="morig">
      <ActionButton id="mail.open_original" className="btn ghost sm" disabled={busy} onClick={click}>
        {busy ? <Spinner /> : <ExternalLink size={14} aria-hidden="true" />} {t(busy ? 'mail.orig.opening' : 'mail.orig.find')}
      </ActionButton>
      <div className="mute small">{t('mail.orig.note')}</div>
    </div>
  );
}
