import { CircleCheck, Info, TriangleAlert } from 'lucide-react';
import { useApp } from '../store/appStore';
import { useTexts } from '../i18n/useTexts';
import { useLinkLate, useLinkWaiting } from './LinkLost';

const ICONS = { ok: CircleCheck, warn: TriangleAlert, info: Info } as const;

/**
 * The short messages at the lower right, newest last; first, for as long as it
 * lasts, that the page's requests do not get through to the program, or that
 * its events do not (its requests do, so it only shows changes late).
 */
export function Toasts() {
  const toasts = useApp((s) => s.toasts);
  const waiting = useLinkWaiting();
  const late = useLinkLate();
  const { t } = useTexts();
  return (
    <div className="toasts" aria-live="polite">
      {waiting && (
        <div className="toast warn" data-waiting="program" role="status">
          <TriangleAlert size={15} />
          <span>{t('shell.link.waiting')}</span>
        </div>
      )}
      {!waiting && late && (
        <div className="toast warn" data-waiting="events" role="status">
          <TriangleAlert size={15} />
          <span>{t('shell.link.late')}</span>
        </div>
      )}
      {toasts.map((t) => {
        const Icon = ICONS[t.kind] ?? Info;
        return (
          <div key={t.id} className={`toast ${t.kind}`}>
            <Icon size={15} />
            <span>{t.text}</span>
          </div>
        );
      })}
    </div>
  );
}
