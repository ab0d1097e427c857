import { useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { CircleCheck, Info, TriangleAlert } from 'lucide-react';
import { topDialog, watchLayers } from '../helpers/layers';
import { useApp } from '../store/appStore';
import { useTexts } from '../i18n/useTexts';
import { useLinkLate, useLinkWaiting } from './LinkLost';

const ICONS = { ok: CircleCheck, warn: TriangleAlert, info: Info } as const;

/**
 * The short messages at the lower right, newest last; first, for as long as it
 * lasts, that the page's requests do not get through to the program, or that
 * its events do not (its requests do, so it only shows changes late).
 *
 * While a dialog is open they are drawn at its foot instead, below its
 * buttons: a message that answers the dialog's own button (or says the
 * program is not answering it) is read where the person is looking, and
 * neither covers the dialog's controls nor hides behind it.
 */
export function Toasts() {
  const toasts = useApp((s) => s.toasts);
  const waiting = useLinkWaiting();
  const late = useLinkLate();
  const dialog = useSyncExternalStore(watchLayers, topDialog, () => null);
  const { t } = useTexts();
  const list = (
    <div className={dialog ? 'toasts in-dialog' : 'toasts'} aria-live="polite">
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
  return dialog ? createPortal(list, dialog) : list;
}
