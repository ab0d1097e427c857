// The frame the AI tool dialogs share: a modal over a backdrop that closes on
// a click outside, a header with icon, title and close cross, the body and an
// optional row of buttons at the foot.

import { useId, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';

export function ToolDialog({ title, icon, onClose, children, foot, wide = false }: {
  title: string; icon: ReactNode; onClose: () => void; children: ReactNode; foot?: ReactNode; wide?: boolean;
}) {
  const { t } = useTexts();
  const box = useLayer(onClose);
  const id = useId();
  return (
    <div className="modal-bg ztool-bg" onClick={onClose}>
      <div ref={box} className={wide ? 'modal ztool wide' : 'modal ztool'} role="dialog" aria-modal="true" aria-labelledby={id} onClick={(e) => e.stopPropagation()}>
        <div className="mh">
          <span className="title" id={id}><span className="zicon">{icon}</span>{title}</span>
          <button type="button" data-action="v2.tools.close" onClick={onClose} aria-label={t('tools.close')}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="ztool-body mbody">{children}</div>
        {foot && <div className="mwnav ztool-foot">{foot}</div>}
      </div>
    </div>
  );
}
