import { useLayoutEffect, useRef, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import { CircleCheck, Info, TriangleAlert } from 'lucide-react';
import { topDialog, watchLayers } from '../helpers/layers';
import { useApp } from '../store/appStore';
import { useTexts } from '../i18n/useTexts';
import { useLinkLate, useLinkWaiting } from './LinkLost';

const ICONS = { ok: CircleCheck, warn: TriangleAlert, info: Info } as const;
/** How far messages drawn over a dialog stand in from its sides (and half that above its buttons). */
const FOOT_INSET = 20;

/**
 * The short messages at the lower right, newest last; first, for as long as it
 * lasts, that the page's requests do not get through to the program, or that
 * its events do not (its requests do, so it only shows changes late).
 *
 * While a dialog is open they are drawn at its foot instead, just above its
 * buttons: a message that answers the dialog's own button (or says the
 * program is not answering it) is read where the person is looking, and
 * neither covers the dialog's controls nor hides behind it. They take no room
 * of the dialog's own (under it, or over the end of its body when it fills
 * the window), so a message that comes or goes never moves its buttons.
 */
export function Toasts() {
  const toasts = useApp((s) => s.toasts);
  const waiting = useLinkWaiting();
  const late = useLinkLate();
  const dialog = useSyncExternalStore(watchLayers, topDialog, () => null);
  const { t } = useTexts();
  const box = useRef<HTMLDivElement>(null);
  const shown = toasts.length + (waiting || late ? 1 : 0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!dialog || !el || shown === 0) return undefined;
    const place = () => {
      const d = dialog.getBoundingClientRect();
      el.style.left = `${d.left + FOOT_INSET}px`;
      el.style.width = `${Math.max(0, d.width - 2 * FOOT_INSET)}px`;
      // Under the dialog where the window has room for them; over the end of its
      // body, just above its buttons, where the dialog fills the window's height.
      if (window.innerHeight - d.bottom >= el.offsetHeight + FOOT_INSET) {
        el.style.top = `${d.bottom + FOOT_INSET / 2}px`;
        el.style.bottom = 'auto';
        return;
      }
      const last = [...dialog.children].filter((c) => c !== el && (c as HTMLElement).offsetHeight > 0).at(-1);
      // the foot is the row of buttons the dialog ends with; a dialog that ends otherwise keeps them at its lower edge
      const foot = last?.querySelector('button') ? last.getBoundingClientRect().top : d.bottom;
      el.style.top = 'auto';
      el.style.bottom = `${window.innerHeight - foot + FOOT_INSET / 2}px`;
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [dialog, shown, toasts]);
  const list = (
    <div ref={box} className={dialog ? 'toasts in-dialog' : 'toasts'} aria-live="polite">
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
