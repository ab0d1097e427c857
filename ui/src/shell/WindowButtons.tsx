import { Minus, Square, X } from 'lucide-react';
import { windowControl } from './windowControl';

/** Minimise, maximise and close, at the right end of a title bar. */
export function WindowButtons({ className }: { className: string }) {
  return (
    <div className={className}>
      <button type="button" data-action="win.min" onClick={() => void windowControl('min')}>
        <Minus size={16} />
      </button>
      <button type="button" data-action="win.max" onClick={() => void windowControl('max')}>
        <Square size={13} />
      </button>
      <button type="button" className="close" data-action="win.close" onClick={() => void windowControl('close')}>
        <X size={16} />
      </button>
    </div>
  );
}
