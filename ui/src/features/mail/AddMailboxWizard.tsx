// The three-step add-mailbox dialog. The app password lives only in this
// dialog's state: it is sent with "mail.test" and "mail.add_account", never
// logged, and dropped with the dialog.

import { useRef, useState } from 'react';
import { Check, ExternalLink, Eye, EyeOff, Mail, ShieldCheck, TriangleAlert, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { formatNumber } from '../../i18n/format';
import { localizeText } from '../../i18n/translate';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { appStore } from '../../store/appStore';
import { addAccount, openHelp, testAccount, type MailTestReply } from './mailState';
import { MAIL_PRESETS, newAccount, passwordLength, presetOf, PROVIDER_HELP, type WizardFields } from './settingsLogic';
import { guardedRun, Spinner } from './pieces';

type Result = MailTestReply | { ok: false; msg: string };

function capital(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export function AddMailboxWizard({ onClose }: { onClose: () => void }) {
  const { t, lang } = useTexts();
  const box = useLayer(onClose);
  const [step, setStep] = useState(1);
  const [f, setF] = useState<WizardFields>({ kind: 'gmail', address: '', password: '', host: '', port: '993' });
  const [shown, setShown] = useState(false);
  const [result, setResult] = useState<Result | null>(null);
  const [busy, setBusy] = useState(false);
  const p = presetOf(f.kind);
  const k = (s: string) => `mail.preset.${p.id}.${s}`;
  const pw = t(k('pw'));
  const set = (part: Partial<WizardFields>) => setF((old) => ({ ...old, ...part }));

  const test = async () => {
    setBusy(true);
    setResult(null);
    const r = await testAccount(newAccount(f));
    setBusy(false);
    setResult(r.ok ? r.data : { ok: false, msg: r.msg });
  };
  const save = async () => {
    setBusy(true);
    const args = newAccount(f);
    const r = await addAccount(args);
    setBusy(false);
    if (!r.ok) {
      appStore.getState().toast('warn', r.msg);
      return;
    }
    set({ password: '' });
    appStore.getState().toast('ok', t('mail.wiz.added', { address: args.address }));
    onClose();
  };

  const steps = ['mail.wiz.step1', 'mail.wiz.step2', 'mail.wiz.step3'];
  return (
    <div className="modal-bg" onClick={onClose}>
      <div ref={box} className="modal mailwiz" role="dialog" aria-modal="true" aria-label={t('mail.add')} onClick={(e) => e.stopPropagation()}>
        <div className="mh">
          <span className="title"><Mail size={16} aria-hidden="true" /> {t('mail.add')}</span>
          <span className="msteps">
            {steps.map((s, n) => (
              <span key={s} className={n + 1 === step ? 'on' : n + 1 < step ? 'done' : ''}>{`${n + 1}. `}{t(s)}</span>
            ))}
          </span>
          <button type="button" onClick={onClose} aria-label={t('common.close')}><X size={16} aria-hidden="true" /></button>
        </div>
        {step === 1 && (
          <div data-step="1" className="mbody">
            <div className="mkinds">
              {MAIL_PRESETS.map((x) => (
                <ActionButton key={x.kind} id="mail.wizard_kind" data-kind={x.kind} className={x.kind === f.kind ? 'mkind on' : 'mkind'}
                  onClick={() => { set({ kind: x.kind }); setResult(null); }}>
                  <b>{t(`mail.preset.${x.id}.name`)}</b>
                  <span className="mute">{x.kind === 'imap' ? t('mail.wiz.ownServer') : t('mail.wiz.signInWith', { pw: t(`mail.preset.${x.id}.pw`) })}</span>
                </ActionButton>
              ))}
            </div>
            <p className="mute">{t('mail.wiz.outlook')}</p>
            <ActionButton id="mail.wizard_next" className="btn primary" onClick={() => setStep(2)}>{t('mail.wiz.next')}</ActionButton>
          </div>
        )}
        {step === 2 && (
          <>
            <div data-step="2" className="mwgrid mbody">
              <div>
                <label className="mfield">
                  <span>{t('mail.wiz.address')}</span>
                  <input name="address" value={f.address} onChange={(e) => set({ address: e.target.value })}
                    placeholder={t(f.kind === 'gmail' ? 'mail.wiz.phGmail' : f.kind === 'qq' ? 'mail.wiz.phQq' : 'mail.wiz.phOther')} />
                </label>
                {f.kind === 'imap' && (
                  <>
                    <label className="mfield">
                      <span>{t('mail.wiz.host')}</span>
                      <input name="host" value={f.host} onChange={(e) => set({ host: e.target.value })} placeholder={t('mail.wiz.phHost')} />
                    </label>
                    <label className="mfield">
                      <span>{t('mail.wiz.port')}</span>
                      <input name="port" value={f.port} onChange={(e) => set({ port: e.target.value })} inputMode="numeric" />
                    </label>
                  </>
                )}
                <label className="mfield">
                  <span>{capital(pw)}</span>
                  <span className="mpw">
                    <input name="password" type={shown ? 'text' : 'password'} autoComplete="new-password" value={f.password}
                      onChange={(e) => set({ password: e.target.value })} placeholder={t('mail.wiz.phPw', { pw })} />
                    <button type="button" className="icon" title={t(shown ? 'mail.wiz.hide' : 'mail.wiz.show')}
                      aria-label={t(shown ? 'mail.wiz.hide' : 'mail.wiz.show')} onClick={() => setShown(!shown)}>
                      {shown ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
                    </button>
                  </span>
                </label>
                <p className="mute"><ShieldCheck size={12} aria-hidden="true" /> {t('mail.wiz.pwTip')}</p>
              </div>
              <div className="mhelp">
                <b>{t('mail.wiz.howTo', { pw, name: t(k('name')) })}</b>
                <ol>{Array.from({ length: p.steps }, (_, n) => <li key={n}>{t(k(`s${n + 1}`))}</li>)}</ol>
                <ProviderHelpButton key={f.kind} kind={f.kind} />
                <p className="mute">{t(k('tip'))}</p>
              </div>
            </div>
            <div className="mwnav" data-step="2">
              <ActionButton id="mail.wizard_back" className="btn ghost" onClick={() => setStep(1)}>{t('mail.wiz.back')}</ActionButton>
              <ActionButton id="mail.wizard_next" className="btn primary" disabled={f.address.trim() === ''}
                onClick={() => { setResult(null); setStep(3); }}>{t('mail.wiz.next')}</ActionButton>
            </div>
          </>
        )}
        {step === 3 && (
          <>
            <div data-step="3" className="mbody">
              <div className="msum">
                <div>{t('mail.wiz.sumAddr')} <b>{f.address.trim()}</b></div>
                <div>{t('mail.wiz.sumKind')} <b>{t(k('name'))}</b></div>
                <div>{capital(pw)} <b>{f.password === '' ? t('mail.wiz.pwEmpty') : t('mail.wiz.pwFilled', { n: passwordLength(f.password, f.kind) })}</b></div>
              </div>
              <p className="mute">{t('mail.wiz.testNote')}</p>
              <ActionButton id="mail.wizard_test" className="btn" disabled={busy} onClick={() => void test()}>
                {busy ? <><Spinner /> {t('mail.wiz.connecting')}</> : t('mail.wiz.test')}
              </ActionButton>
              {result && <TestResult r={result} lang={lang} />}
            </div>
            <div className="mwnav" data-step="3">
              <ActionButton id="mail.wizard_back" className="btn ghost" onClick={() => setStep(2)}>{t('mail.wiz.back')}</ActionButton>
              <ActionButton id="mail.wizard_save" className="btn primary" disabled={busy || result?.ok !== true} onClick={() => void save()}>
                {t('mail.wiz.save')}
              </ActionButton>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function TestResult({ r, lang }: { r: Result; lang: string }) {
  const { t } = useTexts();
  const reply = r as MailTestReply;
  const msg = localizeText(reply.msg ?? '', reply.msgKey, reply.msgArgs) ?? '';
  return (
    <div className={r.ok ? 'mres ok' : 'mres bad'} role="status">
      {r.ok ? <Check size={14} aria-hidden="true" /> : <TriangleAlert size={14} aria-hidden="true" />} <b>{msg}</b>
      {typeof reply.inbox === 'number' && (
        <div>{t('mail.wiz.inbox', { n: formatNumber(reply.inbox, lang.startsWith('en') ? 'en' : 'zh-CN'), count: reply.inbox })}</div>
      )}
      {reply.fix && <div>{t('mail.wiz.fix', { fix: localizeText(reply.fix, reply.fixKey, reply.fixArgs) ?? '' })}</div>}
    </div>
  );
}

export function ProviderHelpButton({ kind }: { kind: string }) {
  const { t } = useTexts();
  const flag = useRef(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<'requested' | 'failed' | null>(null);
  const help = PROVIDER_HELP[kind];
  if (!help) return null;
  const click = () => {
    if (flag.current) return;
    setBusy(true);
    setOutcome(null);
    void guardedRun(flag, () => openHelp(kind), (r) => {
      setBusy(false);
      setOutcome(r && r.ok && r.data?.opened === true ? 'requested' : 'failed');
    });
  };
  return (
    <div className="mhelpbtn">
      <button type="button" className="btn ghost sm" aria-busy={busy} disabled={busy} onClick={click} data-help={kind}>
        {busy ? <><Spinner /> {t('mail.help.opening')}</> : <><ExternalLink size={14} aria-hidden="true" /> {t('mail.help.open', { name: t(help.nameKey) })}</>}
      </button>
      {outcome === 'requested' && <p className="mute">{t('mail.help.requestedApp')}</p>}
      {outcome === 'failed' && (
        <div role="alert" className="mres bad">
          {t('mail.help.failed')}
          <label className="mfield">
            <span>{t('mail.help.urlLabel')}</span>
            <input readOnly value={help.url} />
          </label>
        </div>
      )}
    </div>
  );
}
