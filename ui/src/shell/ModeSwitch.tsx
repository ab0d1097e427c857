import { Zap } from 'lucide-react';
import { aiFeatures, appStore, useApp, type Mode } from '../store/appStore';
import { useTexts } from '../i18n/useTexts';
import { actionTooltip } from '../actions/tooltip';

/** The toast key for a switch to `to`. */
export function modeToastKey(to: Mode, ai: boolean): string {
  if (to === 'simple') return 'shell.mode.toSimple';
  return ai ? 'shell.mode.toAdvancedAi' : 'shell.mode.toAdvanced';
}

/** Switches the live interface mode; the active segment does nothing. */
export function chooseMode(to: Mode, t: (key: string) => string): void {
  const s = appStore.getState();
  if (s.mode === to) return;
  s.setMode(to);
  s.toast('info', t(modeToastKey(to, aiFeatures)));
}

/** The two-segment simple / advanced switch of both title bars. */
export function ModeSwitch() {
  const mode = useApp((s) => s.mode);
  const { t, lang } = useTexts();
  return (
    <div className="modesw" data-action="top.mode" role="group" title={actionTooltip('top.mode', lang)}>
      <button
        type="button"
        className={mode === 'simple' ? 'on simple' : undefined}
        aria-pressed={mode === 'simple'}
        onClick={() => chooseMode('simple', t)}
      >
        {t('shell.mode.simple')}
      </button>
      <button
        type="button"
        className={mode === 'advanced' ? 'on adv' : undefined}
        aria-pressed={mode === 'advanced'}
        onClick={() => chooseMode('advanced', t)}
      >
        <Zap size={12} />
        {t('shell.mode.advanced')}
      </button>
    </div>
  );
}
