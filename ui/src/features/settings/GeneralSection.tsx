// The settings' general sections: interface (language, layout, mode, AI
// features, folder watching) and the three text sections, the last of which
// carries the update card.

import { useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { BRAND } from '../../i18n/brand';
import { versionLabel } from '../../i18n/build';
import { formatNumber } from '../../i18n/format';
import { setLanguagePreference, type LanguagePreference } from '../../i18n/languagePreference';
import { catalogue } from '../../i18n/catalogue';
import { errorText } from '../../bridge/errorText';
import { callCommand } from '../../bridge/command';
import { runCommand } from '../../helpers/commands';
import { currentLayout, switchLayout } from '../../shell/layout';
import { setAiEnabled } from '../../shell/aiSync';
import { writeStored } from '../../shell/storage';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { checkUpdate, getUpdateState, offerUpdate, setUpdateCheck, type UpdateState } from '../update/client';
import { updateResultLine } from './settingsLogic';

const LANG_NAMES: Record<string, string> = { 'zh-CN': '中文', en: 'English' };

function LanguageCard() {
  const { t } = useTexts();
  const snapPref = useApp((s) => s.snap?.langPref);
  const [pref, setPref] = useState<string>(typeof snapPref === 'string' ? snapPref : 'auto');
  const [busy, setBusy] = useState(false);
  useEffect(() => { setPref(typeof snapPref === 'string' ? snapPref : 'auto'); }, [snapPref]);
  const choose = async (p: LanguagePreference) => {
    if (busy || p === pref) return;
    setBusy(true);
    try {
      const r = await setLanguagePreference(p);
      setPref(r.langPref);
      // the toast speaks the language just chosen, whether or not the switch has rendered yet
      const inNew = catalogue.getFixedT(r.lang === 'en' ? 'en' : 'zh-CN');
      appStore.getState().toast('ok', inNew('settings.lang.switched', { replace: { lang: LANG_NAMES[r.lang] ?? r.lang } }) as string);
    } catch (e) {
      appStore.getState().toast('warn', errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const opts: [LanguagePreference, string][] = [['auto', t('settings.lang.auto')], ['zh-CN', '中文'], ['en', 'English']];
  return (
    <section className="card set-card" data-group="lang">
      <h3>{t('settings.lang.title')} · {t('settings.lang.hint')}</h3>
      <p className="muted small">{t('settings.lang.body')}</p>
      <span className="seg" data-action="settings.lang">
        {opts.map(([v, label]) => (
          <button key={v} type="button" className={pref === v ? 'sg on' : 'sg'} data-lang={v} aria-pressed={pref === v} disabled={busy} onClick={() => void choose(v)}>{label}</button>
        ))}
      </span>
    </section>
  );
}

export function GeneralSection() {
  const { t } = useTexts();
  const mode = useApp((s) => s.mode);
  const watch = useApp((s) => s.snap?.watch) !== false;
  const layout = currentLayout();
  const toggleAi = async () => {
    const err = await setAiEnabled(!aiFeatures, (cmd, args) => callCommand(cmd, args ?? {}));
    if (err !== null) {
      appStore.getState().toast('warn', t(aiFeatures ? 'settings.mode.aiOffFail' : 'settings.mode.aiOnFail', { err }));
      return;
    }
    writeStored('session', 'qv.return', 'settings');
    globalThis.location?.reload();
  };
  return (
    <>
      <LanguageCard />
      <section className="card set-card" data-group="layout">
        <h3>{t('settings.layout.title')}</h3>
        <p className="muted small">{t('settings.layout.body')}</p>
        <span className="seg" data-action="settings.layout">
          {(['classic', 'new'] as const).map((l) => (
            <button key={l} type="button" className={layout === l ? 'sg on' : 'sg'} aria-pressed={layout === l}
              onClick={() => { if (l !== layout) switchLayout(l); }}>{t(`settings.layout.${l}`)}</button>
          ))}
        </span>
      </section>
      <section className="card set-card">
        <h3>{t('settings.mode.introTitle')}</h3>
        <p className="muted small">{t('settings.mode.introBody')}</p>
      </section>
      <div className="set-modes">
        {(['simple', 'advanced'] as const).map((m) => {
          const bullets = m === 'simple' ? ['simple1', 'simple2', 'simple3'] : ['adv1', aiFeatures ? 'adv2Ai' : 'adv2', 'adv3Perf'];
          return (
            <ActionButton key={m} id="settings.mode" className={mode === m ? 'card set-mode on' : 'card set-mode'} onClick={() => appStore.getState().setMode(m)} data-mode={m}>
              <b>{t(`settings.mode.${m}`)}</b>
              <span className="muted small">{t(`settings.mode.${m}Sub`)}</span>
              <ul className="small">{bullets.map((b) => <li key={b}>{t(`settings.mode.${b}`)}</li>)}</ul>
            </ActionButton>
          );
        })}
      </div>
      <section className="card set-card set-row" data-group="ai">
        <div className="set-grow">
          <h3>{t('settings.mode.aiTitle')}</h3>
          <p className="muted small">{t(aiFeatures ? 'settings.mode.aiOn' : 'settings.mode.aiOff')}</p>
        </div>
        <ActionButton id="settings.ai_toggle" className="btn ghost sm" onClick={() => void toggleAi()}>
          {t(aiFeatures ? 'settings.mode.aiTurnOff' : 'settings.mode.aiTurnOn')}
        </ActionButton>
      </section>
      <section className="card set-card set-row" data-group="watch">
        <div className="set-grow">
          <h3>{t('settings.mode.watchTitle')}</h3>
          <p className="muted small">{t(watch ? 'settings.mode.watchOn' : 'settings.mode.watchOff')}</p>
        </div>
        <ActionButton id="settings.watch_toggle" className="btn ghost sm" onClick={() => void runCommand('settings.set_watch', { on: !watch })}>
          {t(watch ? 'common.turnOff' : 'common.turnOn')}
        </ActionButton>
      </section>
      <p className="small muted">{t('settings.mode.autostartMoved')}</p>
      <p className="small muted">{t('settings.mode.notPermission')}</p>
    </>
  );
}

export function TextSection({ sec }: { sec: 'keys' | 'privacy' | 'about' }) {
  const { t, lang } = useTexts();
  const total = useApp((s) => (s.snap?.fileSummary as { total?: number } | undefined)?.total ?? 0);
  const body = sec === 'keys' ? t('settings.keysBody')
    : sec === 'privacy' ? t(aiFeatures ? 'settings.privacyBodyOut' : 'settings.privacyBodyLocal')
      : [BRAND.zh, BRAND.en, versionLabel(lang), t('settings.aboutFiles', { count: total, n: formatNumber(total, lang) })].join(' · ');
  return (
    <>
      <section className="card set-card">
        <h3>{t(`settings.sec.${sec}`)}</h3>
        <p className="small">{body}</p>
      </section>
      {sec === 'about' && <UpdateCard />}
    </>
  );
}

function UpdateCard() {
  const { t } = useTexts();
  const [state, setState] = useState<UpdateState | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    void getUpdateState().then((s) => { if (live.current && s) setState(s); });
    return () => { live.current = false; };
  }, []);
  const usable = state !== undefined && state.available_in_build === true;
  const check = async () => {
    setBusy(true);
    setLine(null);
    const r = await checkUpdate(true);
    if (!live.current) return;
    setBusy(false);
    if (r?.available) offerUpdate(r.available);
    const l = updateResultLine(r, state?.current ?? '');
    setLine(t(l.key, l.args));
  };
  const toggle = async () => {
    if (!state) return;
    setBusy(true);
    const err = await setUpdateCheck(!state.on);
    if (!live.current) return;
    setBusy(false);
    if (err) appStore.getState().toast('warn', err);
    else setState({ ...state, on: !state.on });
  };
  const status = !state ? t('settings.auto.reading') : !state.available_in_build ? t('settings.update.noKey') : t(state.on ? 'settings.update.on' : 'settings.update.off');
  return (
    <section className="card set-card" data-group="update">
      <h3>{t('settings.update.title')}</h3>
      <p className="small set-update-status">{status}</p>
      <p className="small muted">{t('settings.update.privacy')}</p>
      <div className="set-btns">
        <ActionButton id="settings.update_check" className="btn sm" disabled={!usable || !state?.on || busy} onClick={() => void check()}>
          {busy && <Loader2 size={12} className="spin" aria-hidden="true" />} {t('settings.update.checkNow')}
        </ActionButton>
        <ActionButton id="settings.update_toggle" className="btn ghost sm" disabled={!usable || busy} onClick={() => void toggle()}>
          {t(state?.on ? 'common.turnOff' : 'common.turnOn')}
        </ActionButton>
      </div>
      {line && <p className="small set-update-line" role="status">{line}</p>}
    </section>
  );
}
