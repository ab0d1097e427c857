// The settings page's mail section: accounts, check settings and important
// contacts. Every change is sent at once; what is shown is always the latest
// state the core pushed, never a local edit.

import { WrappingName } from '../../helpers/nameBreaks';
import { useEffect, useState } from 'react';
import { Mail, Star, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { aiFeatures, appStore } from '../../store/appStore';
import { mailTimeLabel } from './mailTexts';
import { removeAccount, setAccountAi, setMailSettings, useMailState, type MailSettings, type MailStatePayload } from './mailState';
import { AddMailboxWizard } from './AddMailboxWizard';
import { RetryAccountButton } from './pieces';
import { DAY_CHOICES, INTERVAL_CHOICES, presetOf, vipAdd } from './settingsLogic';

const warn = (msg: string) => appStore.getState().toast('warn', msg);

/** Saves one changed setting; a refusal becomes a warning toast. */
export async function saveMail(part: Partial<MailSettings>): Promise<void> {
  const r = await setMailSettings(part);
  if (!r.ok) warn(r.msg);
}

export function DayPicker({ value, onPick }: { value: number; onPick: (n: number) => void }) {
  const { t } = useTexts();
  return (
    <span className="seg">
      {DAY_CHOICES.map((n) => (
        <ActionButton key={n} id="mail.days" className={n === value ? 'on' : ''} onClick={() => onPick(n)}>{t('mail.set.dayN', { n })}</ActionButton>
      ))}
    </span>
  );
}

export function MailSettingsSection({ openWizard = false }: { openWizard?: boolean }) {
  const state = useMailState();
  const [wizard, setWizard] = useState(openWizard);
  useEffect(() => {
    if (openWizard) setWizard(true);
  }, [openWizard]);
  if (!state) return null;
  return (
    <>
      <MailSettingsBody state={state} ai={aiFeatures} onAdd={() => setWizard(true)} />
      {wizard && <AddMailboxWizard onClose={() => setWizard(false)} />}
    </>
  );
}

/** The section over one mail state. */
export function MailSettingsBody({ state, ai, onAdd }: { state: MailStatePayload; ai: boolean; onAdd: () => void }) {
  const { t, lang } = useTexts();
  const [vip, setVip] = useState('');
  const s = state.settings;
  const addVip = () => {
    const o = vipAdd(vip, s.vip);
    if (o.kind === 'none') return;
    if (o.kind === 'bad') {
      warn(t('mail.set.vipBad'));
      return;
    }
    if (o.kind === 'save') void saveMail({ vip: o.vip });
    setVip('');
  };
  const toggleAi = async (id: string, on: boolean) => {
    const r = await setAccountAi(id, on);
    if (!r.ok) warn(r.msg);
    else if (on) appStore.getState().toast('info', t('mail.set.aiNoted'));
  };
  const remove = async (id: string, address: string) => {
    if (!window.confirm(t('confirm.mailRemove', { address }))) return;
    const r = await removeAccount(id);
    if (!r.ok) warn(r.msg);
  };
  return (
    <div className="mailset" data-section="mail">
      <div className="card card-b">
        <b>{t('mail.set.introB')}</b> {t('mail.set.intro')}
      </div>
      <div className="card">
        <div className="card-h mh">
          <span className="title">{t('mail.set.accounts')}</span>
          <span className="sub">{t('mail.set.accCount', { count: state.accounts.length })}</span>
          <ActionButton id="mail.add" className="btn primary sm" onClick={onAdd}>{t('mail.add')}</ActionButton>
        </div>
        <div className="card-b">
          {state.accounts.length === 0 && <div className="mute">{t('mail.set.noAcc')}</div>}
          {state.accounts.map((a) => {
            const status = a.status === 'ok'
              ? t('mail.set.accOk', { time: a.lastCheck ? mailTimeLabel(a.lastCheck, t, lang) : '—' })
              : a.status === 'never' ? t('mail.set.accNever')
                : t('mail.set.accFailed', { err: localizeText(a.err ?? '', a.errKey, a.errArgs) ?? '' });
            return (
              <div key={a.id} className="macc" data-account={a.id}>
                <Mail size={16} aria-hidden="true" />
                <span>
                  <b>{a.address}</b>
                  <span className="mute">{`${t(`mail.preset.${presetOf(a.kind).id}.name`)} · ${a.host ?? ''}:${a.port ?? ''} · ${status}`}</span>
                </span>
                {a.status === 'error' && <RetryAccountButton accountId={a.id} checking={state.checking} />}
                {ai && (
                  <ActionButton id="mail.ai_toggle" className={a.ai ? 'switch on' : 'switch'} onClick={() => void toggleAi(a.id, !a.ai)}>
                    {t('mail.set.aiSummary')}
                  </ActionButton>
                )}
                <ActionButton id="mail.remove" className="link bad" onClick={() => void remove(a.id, a.address)}>{t('mail.set.remove')}</ActionButton>
              </div>
            );
          })}
          {ai && <p className="mute">{t('mail.set.aiNote')}</p>}
        </div>
      </div>
      <div className="card">
        <div className="card-h"><span className="title">{t('mail.set.indexTitle')}</span></div>
        <div className="card-b">
          <div className="mfield"><span>{t('mail.set.oldDir')}</span><span><span className="mpath"><WrappingName name={s.saveDir} /></span> <span className="mute">{t('mail.set.oldDirNote')}</span></span></div>
          <div className="mfield"><span>{t('mail.set.indexOnly')}</span><span className="mute">{t('mail.set.indexOnlyNote')}</span></div>
          <div className="mfield">
            <span>{t('mail.set.interval')}</span>
            <span>
              <span className="seg">
                {INTERVAL_CHOICES.map((n) => (
                  <ActionButton key={n} id="mail.interval" className={n === s.interval ? 'on' : ''} onClick={() => void saveMail({ interval: n })}>
                    {n === 0 ? t('mail.set.manualOnly') : t('mail.set.minutes', { n })}
                  </ActionButton>
                ))}
              </span>
              <span className="mute">{t('mail.set.intervalNote')}</span>
            </span>
          </div>
          <div className="mfield">
            <span>{t('mail.set.days')}</span>
            <span>
              <span>{t('mail.set.daysAuto')} <DayPicker value={s.autoDays} onPick={(n) => void saveMail({ autoDays: n })} /></span>
              <span>{t('mail.set.daysManual')} <DayPicker value={s.manualDays} onPick={(n) => void saveMail({ manualDays: n })} /></span>
            </span>
          </div>
          <p className="mute">{t('mail.set.firstNote')}</p>
        </div>
      </div>
      <div className="card">
        <div className="card-h mh">
          <span className="title">{t('mail.set.vipTitle')}</span>
          <span className="sub">{t('mail.set.vipSub')}</span>
        </div>
        <div className="card-b">
          {s.vip.length === 0 ? <div className="mute">{t('mail.set.vipNone')}</div> : s.vip.map((v) => (
            <span key={v} className="chip" data-vip={v}>
              <Star size={12} aria-hidden="true" /> {v}
              <ActionButton id="mail.vip_remove" className="icon" label={v} onClick={() => void saveMail({ vip: s.vip.filter((x) => x !== v) })}>
                <X size={12} aria-hidden="true" />
              </ActionButton>
            </span>
          ))}
          <div className="mvipadd">
            <input name="vip" value={vip} placeholder={t('mail.set.vipPh')} onChange={(e) => setVip(e.target.value)}
              onKeyDown={(e) => { if (e.key === 'Enter') addVip(); }} />
            <ActionButton id="mail.vip_add" className="btn sm" onClick={addVip}>{t('mail.set.vipAdd')}</ActionButton>
          </div>
        </div>
      </div>
    </div>
  );
}
