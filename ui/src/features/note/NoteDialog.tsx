// "Quick note" / "Edit note": a Markdown note written into the notes folder,
// searchable a few seconds after saving. Created afresh for every opening.

import { useEffect, useRef, useState } from 'react';
import { Loader2, NotebookPen, Trash2, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { formatNumber } from '../../i18n/format';
import { deleteNote, getNote, noteFolders, saveNote } from '../../helpers/commands';
import { appStore } from '../../store/appStore';
import type { NoteDialogProps } from '../placeholders';
import './note.css';
import { clipTitle, deleteFlow, fallbackFolders, isEmptyNote, saveFlow, TITLE_MAX, type NoteDeps } from './noteFlow';

const FOCUS_MS = 30;

export const noteDeps: NoteDeps = {
  save: (id, title, body) => saveNote(id, title, body),
  remove: (id) => deleteNote(id),
  current: () => appStore.getState().note?.session,
  close: (session) => appStore.getState().closeNote(session),
  warn: (text) => appStore.getState().toast('warn', text),
};

export function NoteDialog({ id, session }: NoteDialogProps) {
  const { t, tm, lang } = useTexts();
  const [title, setTitle] = useState('');
  const [body, setBody] = useState('');
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [confirm, setConfirm] = useState(false);
  const [loading, setLoading] = useState(id !== undefined);
  const [folders, setFolders] = useState<{ notes: string; deleted: string } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayer(() => close(), box);
  const titleRef = useRef<HTMLInputElement>(null);
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const live = () => appStore.getState().note?.session === session;

  const focusLater = (el: () => HTMLElement | null) => setTimeout(() => {
    const active = document.activeElement;
    // The dialog box itself holds the focus from its opening; only a field
    // inside that the person has already reached keeps it.
    if (active && active !== document.body && active !== box.current && box.current?.contains(active)) return;
    el()?.focus();
  }, FOCUS_MS);

  useEffect(() => {
    void noteFolders().then((r) => {
      const v = r.ok ? (r.data as { notes?: unknown; deleted?: unknown } | null) : null;
      if (live() && typeof v?.notes === 'string' && typeof v.deleted === 'string') setFolders({ notes: v.notes, deleted: v.deleted });
    });
    if (id === undefined) {
      const timer = focusLater(() => titleRef.current);
      return () => clearTimeout(timer);
    }
    void getNote(id).then((r) => {
      if (!live()) return;
      setLoading(false);
      if (!r.ok) return setError(r.msg);
      const v = (r.data ?? {}) as { title?: unknown; body?: unknown; path?: unknown };
      setTitle(typeof v.title === 'string' ? clipTitle(v.title) : '');
      setBody(typeof v.body === 'string' ? v.body : '');
      setPath(typeof v.path === 'string' ? v.path : '');
      focusLater(() => bodyRef.current);
    });
    return undefined;
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const names = folders ?? fallbackFolders(lang);
  const close = () => appStore.getState().closeNote(session);
  const save = async () => {
    setBusy(true);
    setError('');
    const out = await saveFlow(session, id, title, body, noteDeps);
    if (!out) return;
    setBusy(false);
    if (!out.closed) setError(out.error);
  };
  const remove = async () => {
    if (id === undefined) return;
    setBusy(true);
    const out = await deleteFlow(session, id, noteDeps);
    if (!out) return;
    setBusy(false);
    if (!out.closed) setError(out.error);
  };

  return (
    <div className="modal-bg" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div ref={box} className="modal notedlg" role="dialog" aria-modal="true" aria-label={t(id ? 'notedlg.titleEdit' : 'notedlg.titleNew')}>
        <div className="mh">
          <h3><NotebookPen size={16} aria-hidden="true" /> {t(id ? 'notedlg.titleEdit' : 'notedlg.titleNew')}</h3>
          <button type="button" aria-label={t('notedlg.cancel')} onClick={close}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mbody">
          <p className="muted">{id ? t('notedlg.leadEdit') : tm('notedlg.leadNew', { notes: names.notes })}</p>
          {loading ? (
            <p className="muted"><Loader2 size={14} className="spin" aria-hidden="true" /> {t('notedlg.opening')}</p>
          ) : (
            <>
              <input ref={titleRef} className="note-title" data-field="note-title" maxLength={TITLE_MAX} value={title}
                placeholder={t('notedlg.titlePh')} onChange={(e) => setTitle(clipTitle(e.target.value))} />
              <textarea ref={bodyRef} className="note-body" data-field="note-body" rows={10} value={body}
                placeholder={t('notedlg.bodyPh')} onChange={(e) => setBody(e.target.value)} />
              {(body !== '' || path !== '') && (
                <p className="muted small">
                  {body !== '' && t('notedlg.chars', { n: formatNumber(body.length, lang), count: body.length })}
                  {path !== '' && <span title={path}>{t('notedlg.file', { path })}</span>}
                </p>
              )}
            </>
          )}
        </div>
        {error !== '' && <p className="err">{error}</p>}
        <div className="note-foot">
          {id !== undefined && (confirm ? (
            <span className="note-confirm">
              <span style={{ color: 'var(--c-bad)' }}>{t('confirm.noteDelete.q')}</span>
              <ActionButton id="note.delete_confirm" className="btn danger sm" disabled={busy} onClick={() => void remove()}>
                {t('confirm.noteDelete.ok')}
              </ActionButton>
              <ActionButton id="note.delete_cancel" className="btn ghost sm" onClick={() => setConfirm(false)}>{t('confirm.keep')}</ActionButton>
            </span>
          ) : (
            <ActionButton id="note.delete" className="btn ghost sm" disabled={busy || loading} onClick={() => setConfirm(true)}>
              <Trash2 size={13} aria-hidden="true" /> {t('notedlg.delete')}
            </ActionButton>
          ))}
          <span className="note-grow" />
          <ActionButton id="note.cancel" className="btn ghost" onClick={close}>{t('notedlg.cancel')}</ActionButton>
          <ActionButton id="note.save" className="btn" disabled={busy || loading || isEmptyNote(title, body)} onClick={() => void save()}>
            {busy && <Loader2 size={13} className="spin" aria-hidden="true" />} {t('notedlg.save')}
          </ActionButton>
        </div>
        <p className="muted small">{t('notedlg.foot', { deleted: names.deleted })}</p>
      </div>
    </div>
  );
}
