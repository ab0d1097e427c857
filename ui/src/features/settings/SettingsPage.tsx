// "Settings": a list of sections on the left, the chosen one on the right.
// The page opens on storage locations unless the navigation context names a
// section; the diagnostics section exists only in advanced mode.

import { useEffect, useState } from 'react';
import {
  Bot, Cpu, HardDrive, Info, Keyboard, Languages, Mail, Shield, Stethoscope, Wrench, BookA,
} from 'lucide-react';
import { ActionButton, AdvTag } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { aiFeatures, useApp } from '../../store/appStore';
import { MailSettingsSection } from '../mail/MailSettingsSection';
import { MailPolicyCard, type EngineRecord } from '../mail/MailIndexCards';
import { GeneralSection, TextSection } from './GeneralSection';
import { SynonymsSection } from './SynonymsSection';
import { StorageSection } from './StorageSection';
import { LlmSection } from './LlmSection';
import { DiagSection, EngineSection, EnvSection } from './MachineSections';
import { sectionFor, visibleSections, type Section } from './settingsLogic';
import './settings.css';

const ICONS: Record<Section, typeof Bot> = {
  mode: Languages, mail: Mail, syn: BookA, storage: HardDrive, llm: Bot, engine: Cpu, env: Wrench,
  diag: Stethoscope, keys: Keyboard, privacy: Shield, about: Info,
};

export function SettingsPage() {
  const { t } = useTexts();
  const snap = useApp((s) => s.snap);
  const ctx = useApp((s) => s.ctx);
  const advanced = useApp((s) => s.mode === 'advanced');
  const [sec, setSec] = useState<Section>('storage');
  useEffect(() => {
    const s = sectionFor(ctx, advanced);
    if (s) setSec(s);
    // the context is applied when it changes, not when the mode does
    // (leaving advanced mode is handled below)
  }, [ctx]);
  useEffect(() => {
    if (!advanced && sec === 'diag') setSec('mode');
  }, [advanced, sec]);
  if (!snap) return null;
  const wizard = ctx?.wizard === true || (typeof ctx?.detail === 'string' && ctx.detail.includes('打开添加向导'));
  const sub = advanced ? (aiFeatures ? 'settings.subAdvAi' : 'settings.subAdv') : (aiFeatures ? 'settings.subSimpleAi' : 'settings.subSimple');
  return (
    <div className="page settingsp">
      <div className="page-head">
        <div>
          <h1>{t('settings.title')}</h1>
          <p className="muted">{t(sub)}</p>
        </div>
      </div>
      <div className="set-cols">
        <nav className="set-nav">
          {visibleSections(aiFeatures, advanced).map((s) => {
            const Icon = ICONS[s];
            return (
              <ActionButton key={s} id="settings.section" className={s === sec ? 'set-nav-i on' : 'set-nav-i'} onClick={() => setSec(s)} data-sec={s}>
                <Icon size={15} aria-hidden="true" /> <span>{t(`settings.sec.${s}`)}</span>
                {s === 'diag' && <AdvTag />}
              </ActionButton>
            );
          })}
        </nav>
        <div className="set-body" data-section={sec}>
          {sec === 'mode' && <GeneralSection />}
          {sec === 'mail' && (
            <>
              <MailSettingsSection openWizard={wizard} />
              <MailPolicyCard engine={snap.engine as EngineRecord | undefined} />
            </>
          )}
          {sec === 'syn' && <SynonymsSection />}
          {sec === 'storage' && <StorageSection />}
          {sec === 'llm' && <LlmSection />}
          {sec === 'engine' && <EngineSection />}
          {sec === 'env' && <EnvSection />}
          {sec === 'diag' && <DiagSection />}
          {(sec === 'keys' || sec === 'privacy' || sec === 'about') && <TextSection sec={sec} />}
        </div>
      </div>
    </div>
  );
}
