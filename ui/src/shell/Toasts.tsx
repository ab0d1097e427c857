import { CircleCheck, Info, TriangleAlert } from 'lucide-react';
import { useApp } from '../store/appStore';

const ICONS = { ok: CircleCheck, warn: TriangleAlert, info: Info } as const;

/** The short messages at the lower right, newest last. */
export function Toasts() {
  const toasts = useApp((s) => s.toasts);
  return (
    <div className="toasts" aria-live="polite">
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
