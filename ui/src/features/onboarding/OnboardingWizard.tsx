// The first-run wizard, shown instead of every other page until the library
// has been set up: welcome, folder choice, file-type rules. "Start indexing"
// adds the ticked folders with the rules in one command; the next snapshot
// ends the first run and the layout leaves the wizard by itself.

import { Fragment, useEffect, useRef, useState } from 'react';
import { Check, ChevronRight, FolderOpen, FolderPlus, Lock, ShieldCheck, Usb, Zap } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { IN_BROWSER } from '../../bridge/command';
import { useTexts } from '../../i18n/useTexts';
import { isEnglish } from '../../i18n/catalogue';
import { formatNumber } from '../../i18n/format';
import { itemLabel } from '../../i18n/translate';
import { LOGO } from '../../i18n/sources';
import { folderCandidates, folderEstimate, pickSourceFolder, runCommand } from '../../helpers/commands';
import { aiFeatures, useApp } from '../../store/appStore';
import {
  addBrowsed, ALL_RULES, estimateText, finishCommands, pickedFiles, readCandidates, setEstimate, type Candidate,
} from './wizardModel';
import { WrappingName } from '../../helpers/nameBreaks';

const STEPS = ['welcome', 'folders', 'rules'] as const;
type Step = (typeof STEPS)[number];
type RuleName = keyof typeof ALL_RULES;

/** The engine's size when the snapshot does not say. */
const DEFAULT_ENGINE_MB = 701;

export function OnboardingWizard() {
  const { t, tm, lang } = useTexts();
  const engine = useApp((s) => (s.snap?.engine ?? {}) as { status?: string; sizeMB?: number; offlineKit?: boolean | null });
  const [step, setStep] = useState<Step>('welcome');
  const [list, setList] = useState<Candidate[]>([]);
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());
  const [rules, setRules] = useState<Record<RuleName, boolean>>({ ...ALL_RULES });
  const [installNow, setInstallNow] = useState(false);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    void folderCandidates().then((reply) => {
      if (!live.current) return;
      const found = readCandidates(reply);
      setList(found);
      setTicked(new Set(found.filter((c) => c.recommended === true).map((c) => c.id)));
    }, () => {}); // without candidates the list stays empty; browsing still works
    return () => {
      live.current = false;
    };
  }, []);

  const chosen = list.filter((c) => ticked.has(c.id));
  const toggle = (id: string) => setTicked((s) => {
    const n = new Set(s);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  });

  const listRef = useRef(list);
  listRef.current = list;
  const browse = async () => {
    const path = await pickSourceFolder();
    if (!path || !live.current) return;
    const out = addBrowsed(listRef.current, new Set(), path);
    listRef.current = out.list;
    setList(out.list);
    setTicked((s) => new Set([...s, ...out.ticked]));
    if (!out.isNew) return;
    void folderEstimate(path).then((n) => {
      if (live.current && typeof n === 'number') setList((l) => setEstimate(l, path, n));
    }, () => {}); // the tile keeps "Counting…"
  };

  const finish = async () => {
    if (busy) return;
    setBusy(true);
    for (const c of finishCommands(list, ticked, rules, installNow, engine.status)) await runCommand(c.cmd, c.args);
    if (live.current) setBusy(false);
  };

  const at = STEPS.indexOf(step);
  const files = pickedFiles(chosen);
  const status = engine.status;
  const imagesText = !aiFeatures ? 'onboard.rules.imagesNoAi'
    : status === 'ready' ? 'onboard.rules.imagesReady'
      : status === 'installing' ? 'onboard.rules.imagesInstalling' : 'onboard.rules.imagesQueue';
  const mb = typeof engine.sizeMB === 'number' ? engine.sizeMB : DEFAULT_ENGINE_MB;

  const rule = (name: RuleName, title: string, desc: string) => (
    <label className="rule" key={name}>
      <input type="checkbox" data-action="onboard.rule" data-rule={name} checked={rules[name]}
        onChange={() => setRules((r) => ({ ...r, [name]: !r[name] }))} />
      <span><b>{t(title)}</b><br /><span className="hint">{t(desc)}</span></span>
    </label>
  );

  return (
    <div className="fr" data-step={step}>
      <div className="fr-card card">
        <div className="fr-steps">
          {STEPS.map((s, i) => (
            <Fragment key={s}>
              {i > 0 && <ChevronRight size={14} aria-hidden="true" className="muted" />}
              <span className={`fr-step${i === at ? ' on' : ''}${i < at ? ' done' : ''}`} data-step={s}>
                <span className="n">{i < at ? <Check size={12} aria-hidden="true" /> : i + 1}</span>
                {t(`onboard.step.${s}`)}
              </span>
            </Fragment>
          ))}
        </div>

        {step === 'welcome' && (
          <div className="welcome">
            <img className="big-logo" src={LOGO.full} alt="" draggable={false} />
            <h1>{t('onboard.welcome.title')}</h1>
            <p className="lead">{tm('onboard.welcome.lead')}</p>
            <div className="promise">
              {([[ShieldCheck, 'stay'], [Lock, 'local'], [Zap, 'smart']] as const).map(([Icon, k]) => (
                <div key={k}>
                  <Icon size={18} aria-hidden="true" color="var(--c-primary)" />
                  <b>{t(`onboard.welcome.${k}B`)}</b>
                  <p className="hint">{t(`onboard.welcome.${k}S`)}</p>
                </div>
              ))}
            </div>
            <ActionButton id="onboard.start" className="btn" onClick={() => setStep('folders')}>{t('onboard.welcome.start')}</ActionButton>
          </div>
        )}

        {step === 'folders' && (
          <div>
            <h2>{t('onboard.folders.title')}</h2>
            <p className="muted">{[t('onboard.folders.watchOn'), t('onboard.folders.later')].join(isEnglish(lang) ? ' ' : '')}</p>
            <div className="folders">
              {list.map((c) => {
                const on = ticked.has(c.id);
                const label = itemLabel(c) ?? c.path;
                return (
                  <ActionButton key={c.id} id="onboard.toggle_folder" className={on ? 'folder on' : 'folder'} onClick={() => toggle(c.id)}
                    data-path={c.path} data-on={on ? '1' : '0'}>
                    <input type="checkbox" checked={on} readOnly tabIndex={-1} aria-hidden="true" />
                    {c.removable ? <Usb size={18} color="var(--c-warn)" aria-hidden="true" /> : <FolderOpen size={18} color="var(--c-primary)" aria-hidden="true" />}
                    <span className="fi">
                      <b className="fname">{label}</b>
                      {c.recommended === true && <span className="chip">{t('onboard.folders.recommended')}</span>}
                      {c.removable === true && <span className="chip">{t('onboard.folders.removable')}</span>}
                      <span className="hint block"><WrappingName name={c.path} /></span>
                      <span className="est">{estimateText(c, t, lang)}</span>
                    </span>
                  </ActionButton>
                );
              })}
              {/* In a browser the page shows its own folder chooser, not the system's. */}
              <ActionButton id="onboard.browse" className="folder add" onClick={() => void browse()}
                title={IN_BROWSER ? t('onboard.folders.browseTipPage') : undefined}>
                <FolderPlus size={18} aria-hidden="true" />
                <span className="fi"><b>{t('onboard.folders.browse')}</b><span className="hint block">{t(IN_BROWSER ? 'onboard.folders.browseSubPage' : 'onboard.folders.browseSub')}</span></span>
              </ActionButton>
            </div>
            {ticked.has('c_downloads') && <p className="hint">{t('onboard.folders.hintDownloads')}</p>}
            {chosen.some((c) => c.removable === true) && <p className="hint">{t('onboard.folders.hintUsb')}</p>}
            <div className="fr-foot">
              <ActionButton id="onboard.back" className="btn ghost" onClick={() => setStep('welcome')}>{t('onboard.back')}</ActionButton>
              <span className="muted">{t('onboard.folders.picked', {
                n: chosen.length, count: chosen.length, files: formatNumber(files, lang),
                filesText: t('unit.file', { n: formatNumber(files, lang), count: files }),
              })}</span>
              <ActionButton id="onboard.next" className="btn" disabled={chosen.length === 0} onClick={() => setStep('rules')}>
                {t('onboard.folders.next')}
              </ActionButton>
            </div>
          </div>
        )}

        {step === 'rules' && (
          <div>
            <h2>{t('onboard.rules.title')}</h2>
            <p className="muted">{t('onboard.rules.sub')}</p>
            <div className="rules">
              <div>
                <h4>{t('onboard.rules.include')}</h4>
                {rule('docs', 'onboard.rules.docs', 'onboard.rules.docsD')}
                {rule('office', 'onboard.rules.office', 'onboard.rules.officeD')}
                {rule('images', 'onboard.rules.images', imagesText)}
                <label className="rule off">
                  <input type="checkbox" checked={false} disabled readOnly />
                  <span><b>{t('onboard.rules.av')}</b><br /><span className="hint">{t('onboard.rules.avNo')}</span></span>
                </label>
              </div>
              <div>
                <h4>{t('onboard.rules.skip')}</h4>
                {rule('skipHidden', 'onboard.rules.hidden', 'onboard.rules.hiddenD')}
                {rule('skipDev', 'onboard.rules.dev', 'onboard.rules.devD')}
                {rule('skipSystem', 'onboard.rules.system', 'onboard.rules.systemD')}
                {rule('skipLarge', 'onboard.rules.large', 'onboard.rules.largeD')}
              </div>
            </div>
            {aiFeatures && (
              <div className="engine">
                <h4>{t('onboard.engine.title')}</h4>
                {status === 'ready' || status === 'installing' ? (
                  <div className="eopts">
                    <div className="eopt on" data-hint="engine-ready">
                      <b>{t(status === 'ready' ? 'onboard.engine.readyB' : 'onboard.engine.installingB')}</b>
                      <p className="hint">{t(status === 'ready' ? 'onboard.engine.readyE' : 'onboard.engine.installingE')}</p>
                    </div>
                  </div>
                ) : (
                  <div className="eopts">
                    <ActionButton id="onboard.engine_now" className={installNow ? 'eopt' : 'eopt on'} title={t('onboard.engine.laterTip')}
                      onClick={() => setInstallNow(false)} data-choice="later">
                      <b>{t('onboard.engine.laterB')}</b>
                      <p className="hint">{t('onboard.engine.laterE')}</p>
                    </ActionButton>
                    <ActionButton id="onboard.engine_now" className={installNow ? 'eopt on' : 'eopt'} data-choice="now"
                      title={engine.offlineKit === null ? undefined : t(engine.offlineKit ? 'onboard.engine.nowTipUsb' : 'onboard.engine.nowTipDownload')}
                      onClick={() => setInstallNow(true)}>
                      <b>{t('onboard.engine.nowB')}</b>
                      {engine.offlineKit !== null && <p className="hint">{t(engine.offlineKit ? 'onboard.engine.nowUsb' : 'onboard.engine.nowDownload', { mb })}</p>}
                    </ActionButton>
                  </div>
                )}
              </div>
            )}
            <div className="fr-foot">
              <ActionButton id="onboard.back" className="btn ghost" onClick={() => setStep('folders')}>{t('onboard.back')}</ActionButton>
              <span className="muted"><Lock size={12} aria-hidden="true" /> {t('onboard.rules.foot')}</span>
              <ActionButton id="onboard.finish" className="btn" disabled={busy} onClick={() => void finish()}>{t('onboard.rules.finish')}</ActionButton>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
