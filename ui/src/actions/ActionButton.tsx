// Buttons that carry an action name: the name is written as `data-action` and
// the action's effect is the tooltip unless the screen gives its own title.

import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { Loader2, Zap } from 'lucide-react';
import { useTexts } from '../i18n/useTexts';
import type { ActionId } from './actionTable';
import { actionTooltip } from './tooltip';

export interface ActionButtonProps {
  id: ActionId;
  className?: string;
  style?: CSSProperties;
  disabled?: boolean;
  onClick?: () => void;
  onDoubleClick?: () => void;
  title?: string;
  /** The accessible name of a button that shows only an icon. */
  label?: string;
  children?: ReactNode;
  /** Marker attributes the screen wants on the button. */
  [data: `data-${string}`]: string | undefined;
}

export function ActionButton({ id, className, style, disabled, onClick, onDoubleClick, title, label, children, ...data }: ActionButtonProps) {
  const { lang } = useTexts(); // re-render when the language changes
  return (
    <button {...data} type="button" className={className ? `act ${className}` : 'act'} style={style} disabled={disabled}
      onClick={onClick} onDoubleClick={onDoubleClick} data-action={id} title={title ?? actionTooltip(id, lang)} aria-label={label}>
      {children}
    </button>
  );
}

/** The small tag beside controls and sections that exist only in advanced mode. */
export function AdvTag({ text }: { text?: string }) {
  const { t } = useTexts();
  return (
    <span className="advtag">
      <Zap size={11} aria-hidden="true" />
      <span className="t">{text ?? t('shell.advTag')}</span>
    </span>
  );
}

/**
 * A click that runs work taking a moment: `busy` from the click until `onRun`
 * settles, and a second click meanwhile does nothing.
 */
function useBusyRun(onRun: () => Promise<unknown>): [boolean, () => void] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await onRun();
    } finally {
      running.current = false;
      if (live.current) setBusy(false);
    }
  };
  return [busy, () => void run()];
}

/**
 * An action button whose work takes a moment (a folder window opening, say):
 * from the click until `onRun` settles it shows a spinner and takes no second
 * click, so the person sees at once that it is working.
 */
export function BusyActionButton({ onRun, disabled, children, ...rest }: Omit<ActionButtonProps, 'onClick'> & { onRun: () => Promise<unknown> }) {
  const [busy, run] = useBusyRun(onRun);
  return (
    <ActionButton {...rest} disabled={disabled || busy} data-busy={busy ? 'true' : undefined} onClick={run}>
      {busy && <Loader2 size={12} className="spin" aria-hidden="true" />}
      {children}
    </ActionButton>
  );
}

/** The same sign of work on a plain button of a dialog (one outside the action table). */
export function BusyButton({ onRun, disabled, className, title, children, ...data }: {
  onRun: () => Promise<unknown>; disabled?: boolean; className?: string; title?: string; children?: ReactNode;
  [data: `data-${string}`]: string | undefined;
}) {
  const [busy, run] = useBusyRun(onRun);
  return (
    <button {...data} type="button" className={className} title={title} disabled={disabled || busy} data-busy={busy ? 'true' : undefined} onClick={run}>
      {busy && <Loader2 size={12} className="spin" aria-hidden="true" />}
      {children}
    </button>
  );
}
