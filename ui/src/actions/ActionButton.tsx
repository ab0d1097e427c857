// Buttons that carry an action name: the name is written as `data-action` and
// the action's effect is the tooltip unless the screen gives its own title.

import type { CSSProperties, ReactNode } from 'react';
import { Zap } from 'lucide-react';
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
