import { CircleCheck, Info, TriangleAlert } from 'lucide-react';
import { useApp } from '../store/appStore';
import { useTexts } from '../i18n/useTexts';
import { useLinkWaiting } from './LinkLost';

const ICONS = { ok: CircleCheck, warn: TriangleAlert, info: Info } as const;

/**
 * The short messages at the lower right, newest last; first, for as long as it
 * lasts, that the page's requests do not get through to the program.
 */
export function Toasts() {
  const toasts = useApp((s) => s.toasts);
  const waiting = useLinkWaiting();
  const { t } = useTexts();
  return (
    <div className="toasts" aria-live="polite">
      {waiting && (
        <div className="toast warn" data-waiting="program" role="status">
          <TriangleAlert size={15} />
          <span>{t('shell.link.waiting')}</span>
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
