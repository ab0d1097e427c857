// Settings → AI model: which remote service answers, its API key (kept by the
// core in the credential store; the page only sees a short hint), the
// connection test, the model and how many passages a request may carry. The
// key field is a password field that is never filled back and is cleared
// after a save.

import { useState } from 'react';
import { KeyRound, Loader2 } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { actionTooltip } from '../../actions/tooltip';
import { useTexts } from '../../i18n/useTexts';
import { callCommand } from '../../bridge/command';
import { errorText } from '../../bridge/errorText';
import { runCommand } from '../../helpers/commands';
import { appStore, useApp } from '../../store/appStore';
import { keyNeedsRefill, type LlmSettings } from './settingsLogic';

const PROVIDERS = ['none', 'openai', 'deepseek'] as const;
const SNIPPET_CHOICES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];

export function LlmSection() {
  const { t, tm, lang } = useTexts();
  const llm = (useApp((s) => s.snap?.llm) ?? {}) as LlmSettings;
  const [key, setKey] = useState('');
  const [replacing, setReplacing] = useState(false);
  const provider = llm.provider ?? 'none';
  const n = llm.maxSnippets ?? 5;
  const sendKey = async (value: string) => {
    try {
      await callCommand('llm.set_key', { key: value });
      setKey('');
      setReplacing(false);
    } catch (e) {
      appStore.getState().toast('warn', errorText(e));
    }
  };
  const testing = llm.test === 'testing';
  return (
    <>
      <section className="card set-card">
        <h3>{t('settings.llm.introTitle')}</h3>
        <p className="small muted">{tm('settings.llm.introBody')}</p>
      </section>
      <div className="llm-provs">
        {PROVIDERS.map((p) => (
          <ActionButton key={p} id="llm.provider" className={p === provider ? 'card llm-prov on' : 'card llm-prov'} data-provider={p}
            onClick={() => void runCommand('llm.set', { provider: p })}>
            <span className="llm-radio" aria-hidden="true">{p === provider ? '●' : '○'}</span>
            <b>{t(`settings.llm.prov.${p}.name`)}</b>
            <span className="small muted">{t(`settings.llm.prov.${p}.sub`)}</span>
          </ActionButton>
        ))}
      </div>
      {provider !== 'none' && (
        <section className="card set-card llm-conf">
          <div className="llm-row">
            <span className="llm-label"><KeyRound size={13} aria-hidden="true" /> API Key</span>
            {llm.keySet === true && !replacing ? (
              <span className="llm-val">
                {llm.keyLost === true
                  ? <span className="bad small">{t('settings.llm.keyLost')}</span>
                  : <span className="small llm-saved">{t('settings.llm.keySaved')}<code>{llm.keyHint ?? ''}</code></span>}
                <ActionButton id="llm.key_replace" className="btn ghost sm" onClick={() => setReplacing(true)}>{t('settings.llm.keyReplace')}</ActionButton>
                <ActionButton id="llm.key_delete" className="btn ghost sm" onClick={() => void sendKey('')}>{t('settings.llm.keyDelete')}</ActionButton>
                {keyNeedsRefill(llm) && <ActionButton id="llm.key_refill" className="btn sm" onClick={() => setReplacing(true)}>{t('settings.llm.keyRefill')}</ActionButton>}
              </span>
            ) : (
              <form className="llm-val" onSubmit={(e) => { e.preventDefault(); if (key.trim() !== '') void sendKey(key); }}>
                {llm.keySet !== true && !replacing && <span className="small muted">{t('settings.llm.keyNone')}</span>}
                <input className="set-input llm-key" type="password" autoComplete="off" spellCheck={false} value={key}
                  placeholder={t(provider === 'openai' ? 'settings.llm.keyPhOpenai' : 'settings.llm.keyPhDeepseek')}
                  aria-label="API Key" onChange={(e) => setKey(e.target.value)} />
                <ActionButton id="llm.key" className="btn sm" disabled={key.trim() === ''} onClick={() => void sendKey(key)}>
                  {t(replacing ? 'settings.llm.keySaveNew' : 'common.save')}
                </ActionButton>
                {replacing && (
                  <ActionButton id="llm.key_cancel" className="btn ghost sm" onClick={() => { setKey(''); setReplacing(false); }}>{t('common.cancel')}</ActionButton>
                )}
              </form>
            )}
          </div>
          <div className="llm-row">
            <span className="llm-label">{t('settings.llm.connection')}</span>
            <span className="llm-val">
              <ActionButton id="llm.test" className="btn ghost sm" disabled={llm.keySet !== true || testing} onClick={() => void runCommand('llm.test')}>
                {testing ? <><Loader2 size={12} className="spin" aria-hidden="true" /> {t('settings.llm.testing')}</> : t('settings.llm.test')}
              </ActionButton>
              {llm.testMsg && <span className="small llm-testmsg" style={{ color: llm.test === 'ok' ? 'var(--c-ok)' : 'var(--c-bad)' }}>{llm.testMsg}</span>}
            </span>
          </div>
          <div className="llm-row">
            <span className="llm-label">{t('settings.llm.model')}</span>
            <span className="llm-val">
              {(llm.models ?? []).length > 0 && (
                <span className="seg">
                  {(llm.models ?? []).map((m) => (
                    <ActionButton key={m} id="llm.model" className={m === llm.model ? 'sg on' : 'sg'} disabled={llm.test !== 'ok'}
                      onClick={() => void runCommand('llm.set', { model: m })}>{m}</ActionButton>
                  ))}
                </span>
              )}
              {llm.test !== 'ok' && <span className="small muted">{t('settings.llm.modelAfterTest')}</span>}
            </span>
          </div>
          <div className="llm-row">
            <span className="llm-label">{t('settings.llm.maxSend')}</span>
            <span className="llm-val">
              <span className="seg llm-snip-btns">
                {SNIPPET_CHOICES.map((c) => (
                  <ActionButton key={c} id="llm.snippets" className={c === n ? 'sg on' : 'sg'} onClick={() => void runCommand('llm.set', { maxSnippets: c })}>
                    {t('settings.llm.snippets', { count: c })}
                  </ActionButton>
                ))}
              </span>
              <select className="set-input llm-snip-select" data-action="llm.snippets" title={actionTooltip('llm.snippets', lang)} value={n}
                onChange={(e) => void runCommand('llm.set', { maxSnippets: Number(e.target.value) })}>
                {SNIPPET_CHOICES.map((c) => <option key={c} value={c}>{t('settings.llm.snippets', { count: c })}</option>)}
              </select>
            </span>
          </div>
          <div className="llm-send small">
            <p>{tm('settings.llm.willSend', { count: n, n })}</p>
            <p>{tm('settings.llm.wontSend')}</p>
          </div>
          <p className="small muted">{t(provider === 'openai' ? 'settings.llm.noteOpenai' : 'settings.llm.noteDeepseek')}<br />{t('settings.llm.noteModels')}</p>
        </section>
      )}
    </>
  );
}
