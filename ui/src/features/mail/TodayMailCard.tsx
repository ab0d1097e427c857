// The home page's "today's email" card and the mail list dialog it opens. Both
// read the card's one copy of the mail state; figures are worked out on each
// render, so the windows move with the clock whenever the card re-renders.

import { memo, useState } from 'react';
import { Check, List, Mail, Paperclip, RefreshCw, Settings, TriangleAlert, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { appStore } from '../../store/appStore';
import { usePerfMark } from '../../helpers/perfMark';
import { mailTimeLabel, translateMailText } from './mailTexts';
import {
  checkNow, homeFigures, HOME_ROWS, mailList, useMailState, type MailItemView, type MailStatePayload,
} from './mailState';
import { MailDetailDialog } from './MailDetailDialog';
import { LevelPill, RetryAccountButton, Spinner } from './pieces';

const go = (ctx: Record<string, unknown>) => appStore.getState().go('settings', ctx);

export function TodayMailCard() {
  const state = useMailState();
  usePerfMark('mail.card', state);
  return state ? <MailCardBody state={state} /> : null;
}

/** The card over one mail state. */
export function MailCardBody({ state }: { state: MailStatePayload }) {
  const [open, setOpen] = useState<MailItemView | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const { t, tm, lang } = useTexts();
  const now = Date.now();
  const f = homeFigures(state, now);
  const { autoDays, manualDays } = state.settings;
  const has = state.accounts.length > 0;
  const sub = has
    ? t('mail.card.recent', { days: autoDays }) + (f.lastCheck > 0 ? t('mail.card.lastCheck', { time: mailTimeLabel(f.lastCheck, t, lang, now) }) : '')
    : '';
  const check = async () => {
    const r = await checkNow();
    if (!r.ok) appStore.getState().toast('warn', r.msg);
  };
  return (
    <div className="card mailcard" data-card="mail">
      <div className="card-h mh">
        <span className="title"><Mail size={16} aria-hidden="true" /> {t('mail.card.title')}</span>
        <span className="sub" title={sub}>{sub}</span>
        <span className="mh-right">
          {has && (
            <ActionButton id="mail.check_now" className="btn sm" disabled={state.checking} onClick={() => void check()}>
              {state.checking ? <Spinner /> : <RefreshCw size={14} aria-hidden="true" />} {t(state.checking ? 'mail.card.checking' : 'mail.card.checkNow')}
            </ActionButton>
          )}
          <ActionButton id="mail.settings" className="link" onClick={() => go({ from: '主界面 · 今日邮件 · 设置', detail: '定位到“邮箱”', sec: 'mail' })}>
            <Settings size={14} aria-hidden="true" /> {t('mail.card.settings')}
          </ActionButton>
        </span>
      </div>
      {!has ? (
        <div className="card-b">
          <p>{t('mail.card.empty')}</p>
          <p className="mute">{t('mail.card.readOnly')}</p>
          <ActionButton id="mail.add_first" className="btn primary"
            onClick={() => go({ from: '主界面 · 今日邮件 · 添加邮箱', detail: '定位到“邮箱”，打开添加向导', sec: 'mail', wizard: true })}>
            {t('mail.add')}
          </ActionButton>
        </div>
      ) : (
        <div className="card-b">
          <div className="mline">
            {tm('mail.card.line', { fresh: f.fresh, days: autoDays, total: f.window.length, imp: f.important.length })}
            <span className="mute">{t('mail.card.levels', { h: f.high, m: f.mid })}</span>
          </div>
          {f.failed.map((a) => (
            <div key={a.id} className="mfail">
              <TriangleAlert size={14} className="bad" aria-hidden="true" />{' '}
              {t('mail.card.lastFailed', { address: a.address, err: localizeText(a.err ?? '', a.errKey, a.errArgs) ?? '' })}{' '}
              <RetryAccountButton accountId={a.id} checking={state.checking} />{' '}
              <ActionButton id="mail.settings" className="link" onClick={() => go({ from: '主界面 · 今日邮件 · 检查没做完', detail: '定位到“邮箱”', sec: 'mail' })}>
                {t('mail.card.fix')}
              </ActionButton>
            </div>
          ))}
          {f.important.length === 0 ? (
            <div className="mute">{t('mail.card.noImportant', { days: autoDays })}</div>
          ) : (
            f.important.slice(0, HOME_ROWS).map((i) => (
              <ActionButton key={i.id} id="mail.open" className="mrow" data-mail={i.id} onClick={() => setOpen(i)}>
                <LevelPill level={i.level} />
                <span className="mrow-text">
                  <span>
                    <b>{i.fromName}</b> {i.isNew && <span className="tag">{t('mail.card.new')}</span>}{' '}
                    <span className="msubject">{translateMailText(i.subject, 'subject', t, lang)}</span>
                  </span>
                  <span className="mute msum">{translateMailText(i.summary, 'summary', t, lang)}</span>
                </span>
                <span className="mute mtime">
                  {i.attachments.length > 0 && <Paperclip size={12} aria-hidden="true" />} {mailTimeLabel(i.at, t, lang, now)}
                </span>
              </ActionButton>
            ))
          )}
          <div className="mfootline">
            <ActionButton id="mail.list" className="link" onClick={() => setListOpen(true)}>
              {t('mail.card.viewList', { days: manualDays })}
            </ActionButton>
            <span className="mute">{t('mail.card.foot')}</span>
          </div>
        </div>
      )}
      {listOpen && <MailListDialog state={state} onOpen={setOpen} onClose={() => setListOpen(false)} />}
      {open && <MailDetailDialog item={open} onClose={() => setOpen(null)} />}
    </div>
  );
}

interface ListRowProps {
  item: MailItemView;
  time: string;
  onOpen: (i: MailItemView) => void;
}

function MailListRowView({ item: i, time, onOpen }: ListRowProps) {
  const { t, lang } = useTexts();
  return (
    <ActionButton id="mail.open" className="mlr" data-mail={i.id} onClick={() => onOpen(i)}>
      <span className="mute">{time}</span>
      <LevelPill level={i.level} />
      <b>{i.fromName}</b>
      <span>
        {translateMailText(i.subject, 'subject', t, lang)}{' '}
        <span className="mute">{translateMailText(i.summary, 'summary', t, lang)}</span>
      </span>
      <span>
        {i.attachments.length > 0 && <Paperclip size={12} aria-hidden="true" />}
        {i.savedPath && <Check size={12} className="good" aria-hidden="true" />}
      </span>
    </ActionButton>
  );
}

/** A push brings every mail anew; a row whose mail reads the same draws nothing. */
export const sameListRow = (a: ListRowProps, b: ListRowProps) =>
  a.time === b.time && a.onOpen === b.onOpen && (a.item === b.item || JSON.stringify(a.item) === JSON.stringify(b.item));

const MailListRow = memo(MailListRowView, sameListRow);

export function MailListDialog({ state, onOpen, onClose }: { state: MailStatePayload; onOpen: (i: MailItemView) => void; onClose: () => void }) {
  const { t, lang } = useTexts();
  const [important, setImportant] = useState(false);
  const now = Date.now();
  const l = mailList(state, important, now, t('common.listSep'));
  const column = (title: string, items: MailItemView[], note: string) => (
    <div className="mcol">
      <div className="mcol-h"><b>{title}</b> <span className="mute">{t('mail.list.count', { count: items.length, note })}</span></div>
      {items.length === 0 ? <div className="mute">{t('mail.list.none')}</div> : items.map((i) => (
        <MailListRow key={i.id} item={i} time={mailTimeLabel(i.at, t, lang, now)} onOpen={onOpen} />
      ))}
    </div>
  );
  return (
    <div className="modal-bg" onClick={onClose}>
      <div className="modal maillist" role="dialog" aria-modal="true" aria-label={t('mail.list.title', { days: state.settings.manualDays })}
        onClick={(e) => e.stopPropagation()}>
        <div className="mh">
          <span className="title"><List size={16} aria-hidden="true" /> {t('mail.list.title', { days: state.settings.manualDays })}</span>
          <span className="seg">
            <ActionButton id="mail.list_filter" className={important ? '' : 'on'} onClick={() => setImportant(false)}>{t('mail.list.all')}</ActionButton>
            <ActionButton id="mail.list_filter" className={important ? 'on' : ''} onClick={() => setImportant(true)}>{t('mail.list.important')}</ActionButton>
          </span>
          <button type="button" onClick={onClose} aria-label={t('common.cancel')}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mute">{t('mail.list.note')}</div>
        <div className="mlists">
          {column(t('mail.list.direct'), l.direct, l.directNote)}
          {column(t('mail.list.forwarded'), l.forwarded, l.forwardedNote)}
        </div>
      </div>
    </div>
  );
}
