// The tasks page's "email check history": the last ten checks, newest first.

import { Check, Mail, TriangleAlert } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { appStore } from '../../store/appStore';
import { mailTimeLabel } from './mailTexts';
import { HISTORY_ROWS, useMailState, type MailStatePayload } from './mailState';
import { RetryAccountButton, Spinner } from './pieces';

export function MailCheckHistory() {
  const state = useMailState();
  return state ? <MailHistoryBody state={state} /> : null;
}

/** The history over one mail state. */
export function MailHistoryBody({ state }: { state: MailStatePayload }) {
  const { t, lang } = useTexts();
  const rows = state.checks.slice(0, HISTORY_ROWS);
  const now = Date.now();
  return (
    <div className="card mailhist" data-card="mail-history">
      <div className="card-h mh">
        <span className="title"><Mail size={16} aria-hidden="true" /> {t('mail.hist.title')}</span>
        <span className="sub">{t('mail.hist.recent', { n: Math.min(HISTORY_ROWS, state.checks.length) })}</span>
        <ActionButton id="tasks.mail_settings" className="link"
          onClick={() => appStore.getState().go('settings', { from: '任务中心 · 邮件检查记录', detail: '定位到“邮箱”', sec: 'mail' })}>
          {t('mail.hist.settings')}
        </ActionButton>
      </div>
      <div className="card-b">
        {state.checking && <div className="hrow"><Spinner /> {t('mail.hist.checking')}</div>}
        {rows.length === 0 && !state.checking && <div className="mute">{t('mail.hist.none')}</div>}
        {rows.map((c) => (
          <div key={c.id} className={c.err ? 'hrow bad' : 'hrow'} data-check={c.id}>
            {c.err ? <TriangleAlert size={14} className="bad" aria-hidden="true" /> : <Check size={14} className="good" aria-hidden="true" />}{' '}
            <span className="mute">{mailTimeLabel(c.at, t, lang, now)}</span>
            {/* the colon stays against the address: each child of the row is spaced apart */}
            <span><b>{c.address}</b>{t('mail.hist.colon')}</span>
            {c.err ? (
              <>
                {t('mail.hist.failed', { err: localizeText(c.err, c.errKey, c.errArgs) ?? '' })}
                {c.fix && <span className="mute">{t('mail.hist.fix', { fix: localizeText(c.fix, c.fixKey, c.fixArgs) ?? '' })}</span>}{' '}
                <RetryAccountButton accountId={c.accountId} checking={state.checking} />
              </>
            ) : (
              t(c.manual ? 'mail.hist.okManual' : 'mail.hist.okAuto', { days: c.days, found: c.found, fresh: c.fresh, saved: c.saved })
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
