// The home page's "today's email" card and the mail list dialog it opens. Both
// read the card's one copy of the mail state. Figures are kept while the mails
// they are worked out from are the same objects and none has left its window
// of days; the list draws only the rows in view, so applying a push with a
// long list open costs the rows on screen, not the whole list.

import { memo, useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type FocusEvent } from 'react';
import { Check, List, Mail, Paperclip, RefreshCw, Settings, TriangleAlert, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { localizeText } from '../../i18n/translate';
import { appStore } from '../../store/appStore';
import { windowRange } from '../../helpers/rowWindow';
import { useCommitMark, usePerfMark } from '../../helpers/perfMark';
import { mailTimeLabel, translateMailText } from './mailTexts';
import {
  checkNow, DAY_MS, homeFigures, HOME_ROWS, mailList, useMailState, useTimedMemo, windowHolds, type MailItemView, type MailStatePayload,
} from './mailState';
import { MailDetailDialog } from './MailDetailDialog';
import { LevelPill, RetryAccountButton, Spinner } from './pieces';

const go = (ctx: Record<string, unknown>) => appStore.getState().go('settings', ctx);

export function TodayMailCard() {
  const state = useMailState();
  usePerfMark('mail.card', state);
  useCommitMark('mail.card.commit', state);
  return state ? <MailCardBody state={state} /> : null;
}

/** The card over one mail state. */
export function MailCardBody({ state }: { state: MailStatePayload }) {
  const [open, setOpen] = useState<MailItemView | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const { t, tm, lang } = useTexts();
  const now = Date.now();
  const { autoDays, manualDays } = state.settings;
  const f = useTimedMemo((at) => {
    const value = homeFigures(state, at);
    return { value, until: windowHolds(value.window, autoDays * DAY_MS) };
  }, [state.items, state.accounts, autoDays], now);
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

/** Height of one row of the mail list in px; a row is clipped to it, so the window can count rows. */
export const LIST_ROW_PX = 32;
/** Rows drawn beyond the view on each side, so a short scroll shows drawn rows at once. */
export const LIST_OVERSCAN = 8;

/**
 * The rows [first, last) of a list of `rows` to draw. `viewTop` is the top of
 * the view measured from the list's first row (below zero while the list
 * starts lower down), `viewHeight` the view's height. The focused row and its
 * neighbours are always drawn, so Tab and Shift+Tab move on to the next row
 * rather than out of the list, and the focus is kept while the row is
 * scrolled out of view.
 */
export function listWindow(viewTop: number, viewHeight: number, rows: number, focus = -1): [number, number] {
  const [first, last] = windowRange(viewTop, viewHeight, rows, LIST_ROW_PX, LIST_OVERSCAN);
  if (focus < 0 || focus >= rows) return [first, last];
  return [Math.max(0, Math.min(first, focus - 1)), Math.min(rows, Math.max(last, focus + 2))];
}

/** The view before it is measured: the window's height from the list's top. */
const firstView = () => ({ top: 0, height: typeof window === 'undefined' ? 800 : window.innerHeight || 800 });

function MailListColumn({ title, items, note, now, onOpen }: {
  title: string; items: MailItemView[]; note: string; now: number; onOpen: (i: MailItemView) => void;
}) {
  const { t, lang } = useTexts();
  const list = useRef<HTMLDivElement>(null);
  const [view, setView] = useState(firstView);
  const [focused, setFocused] = useState<string | null>(null);
  const rows = items.length;
  const rowsNow = useRef(rows);
  rowsNow.current = rows;
  // Only scrolling and resizing move the window: applying a push reads no layout
  // in the commit. A change in the number of rows resizes the lists, and the
  // resize observer reads the new place once the browser has laid it out.
  useLayoutEffect(() => {
    // The dialog scrolls; its own ref is not yet set while its rows' effects run, so the list finds it.
    const el = list.current;
    const box = el?.closest('.maillist');
    if (!el || !box) return;
    const read = () => {
      const b = box.getBoundingClientRect();
      const top = b.top - el.getBoundingClientRect().top;
      const n = rowsNow.current;
      const [first, last] = listWindow(top, b.height, n);
      setView((v) => {
        const [f0, l0] = listWindow(v.top, v.height, n);
        return f0 === first && l0 === last ? v : { top, height: b.height };
      });
    };
    read();
    box.addEventListener('scroll', read, { passive: true });
    window.addEventListener('resize', read);
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(read) : null;
    ro?.observe(box);
    ro?.observe(el.closest('.mlists') ?? el);
    return () => {
      box.removeEventListener('scroll', read);
      window.removeEventListener('resize', read);
      ro?.disconnect();
    };
  }, []);
  const focus = focused === null ? -1 : items.findIndex((i) => i.id === focused);
  const [first, last] = listWindow(view.top, view.height, rows, focus);
  const onFocus = useCallback((e: FocusEvent) => {
    setFocused((e.target as HTMLElement).closest('[data-mail]')?.getAttribute('data-mail') ?? null);
  }, []);
  const onBlur = useCallback((e: FocusEvent) => {
    if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
  }, []);
  return (
    <div className="mcol">
      <div className="mcol-h"><b>{title}</b> <span className="mute">{t('mail.list.count', { count: rows, note })}</span></div>
      {rows === 0 && <div className="mute">{t('mail.list.none')}</div>}
      {/* kept while empty, so the window keeps following the scroll when rows come back */}
      <div ref={list} className="mcol-rows" onFocus={onFocus} onBlur={onBlur}
        style={{ '--mlr-h': `${LIST_ROW_PX}px` } as CSSProperties}>
        <div aria-hidden="true" style={{ height: first * LIST_ROW_PX }} />
        {items.slice(first, last).map((i) => (
          <MailListRow key={i.id} item={i} time={mailTimeLabel(i.at, t, lang, now)} onOpen={onOpen} />
        ))}
        <div aria-hidden="true" style={{ height: (rows - last) * LIST_ROW_PX }} />
      </div>
    </div>
  );
}

export function MailListDialog({ state, onOpen, onClose }: { state: MailStatePayload; onOpen: (i: MailItemView) => void; onClose: () => void }) {
  const { t } = useTexts();
  const box = useLayer(onClose);
  const [important, setImportant] = useState(false);
  const now = Date.now();
  const sep = t('common.listSep');
  const { manualDays } = state.settings;
  const l = useTimedMemo((at) => {
    const value = mailList(state, important, at, sep);
    return { value, until: Math.min(windowHolds(value.direct, manualDays * DAY_MS), windowHolds(value.forwarded, manualDays * DAY_MS)) };
  }, [state.items, state.accounts, manualDays, important, sep], now);
  return (
    <div className="modal-bg" onClick={onClose}>
      <div ref={box} className="modal maillist" role="dialog" aria-modal="true" aria-label={t('mail.list.title', { days: manualDays })}
        onClick={(e) => e.stopPropagation()}>
        <div className="mh">
          <span className="title"><List size={16} aria-hidden="true" /> {t('mail.list.title', { days: manualDays })}</span>
          <span className="seg">
            <ActionButton id="mail.list_filter" className={important ? '' : 'on'} onClick={() => setImportant(false)}>{t('mail.list.all')}</ActionButton>
            <ActionButton id="mail.list_filter" className={important ? 'on' : ''} onClick={() => setImportant(true)}>{t('mail.list.important')}</ActionButton>
          </span>
          <button type="button" onClick={onClose} aria-label={t('common.close')}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mute">{t('mail.list.note')}</div>
        {/* A column with no mail shrinks to its heading below the other, which then has the width for its subjects. */}
        <div className={l.direct.length === 0 || l.forwarded.length === 0 ? 'mlists solo' : 'mlists'}>
          <MailListColumn title={t('mail.list.direct')} items={l.direct} note={l.directNote} now={now} onOpen={onOpen} />
          <MailListColumn title={t('mail.list.forwarded')} items={l.forwarded} note={l.forwardedNote} now={now} onOpen={onOpen} />
        </div>
      </div>
    </div>
  );
}
