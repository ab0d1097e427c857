import { Minus, Square, X } from 'lucide-react';
import { windowControl } from './windowControl';
import { useTexts } from '../i18n/useTexts';
import { transport } from '../bridge/command';

/** Whether the page has a window of its own to minimise, maximise and close (not a browser tab). */
export const OWN_WINDOW = transport?.kind === 'desktop';

/** Minimise, maximise and close, at the right end of a title bar; none in a browser tab. */
export function WindowButtons({ className }: { className: string }) {
  const { t } = useTexts();
  if (!OWN_WINDOW) return null;
  return (
    <div className={className}>
      <button type="button" data-action="win.min" aria-label={t('shell.win.min')} title={t('shell.win.min')} onClick={() => void windowControl('min')}>
        <Minus size={16} />
      </button>
      <button type="button" data-action="win.max" aria-label={t('shell.win.max')} title={t('shell.win.max')} onClick={() => void windowControl('max')}>
        <Square size={13} />
      </button>
      <button type="button" className="close" data-action="win.close" aria-label={t('shell.win.close')} title={t('shell.win.close')} onClick={() => void windowControl('close')}>
        <X size={16} />
      </button>
    </div>
  );
}
