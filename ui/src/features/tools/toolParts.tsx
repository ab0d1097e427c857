// What the AI tools share besides the frame: the file picker, the check of
// what will be sent, citation buttons, the LLM's name and model, the step
// list and copying to the clipboard. Everything the LLM wrote is shown as
// plain text.

import { useEffect, useMemo, useState } from 'react';
import { Send } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { withExtension } from '../../i18n/translate';
import { listFiles, openFileAt } from '../../helpers/commands';
import { agoText, labelText } from '../../helpers/labels';
import { appStore, useApp } from '../../store/appStore';
import { debounced } from './debounce';
import { citedEntry, distinctPages, type Cited } from './toolsLogic';

type T = (key: string, args?: Record<string, unknown>) => string;

/** Quiet time before the picker asks, and the most files it lists. */
export const PICK_WAIT_MS = 150;
export const PICK_LIMIT = 30;

export interface PickFile { id: string; name: string; ext?: string; modifiedAt?: number }

export function FilePicker({ multiple, max, picked, setPicked }: {
  multiple: boolean; max: number; picked: PickFile[]; setPicked: (p: PickFile[]) => void;
}) {
  const { t, lang } = useTexts();
  const [q, setQ] = useState('');
  const [items, setItems] = useState<PickFile[] | null>(null);
  const ask = useMemo(() => debounced<string>(PICK_WAIT_MS, (text) => {
    void listFiles({ q: text, limit: PICK_LIMIT, stateFilter: 'content' }).then((r) => {
      const list = r.ok ? (r.data as { items?: unknown } | null)?.items : [];
      setItems((Array.isArray(list) ? list : []).filter((x): x is PickFile => typeof (x as PickFile)?.id === 'string'));
    });
  }), []);
  useEffect(() => {
    ask.push(q);
  }, [q, ask]);
  useEffect(() => () => ask.cancel(), [ask]);
  const isPicked = (id: string) => picked.some((p) => p.id === id);
  const click = (f: PickFile) => {
    if (!multiple) setPicked([f]);
    else if (isPicked(f.id)) setPicked(picked.filter((p) => p.id !== f.id));
    else if (picked.length < max) setPicked([...picked, f]);
  };
  return (
    <div className="zpick">
      <input className="set-input zpick-q" data-action="v2.tools.pick_search" value={q} placeholder={t('tools.pick.search')}
        aria-label={t('tools.pick.search')} onChange={(e) => setQ(e.target.value)} />
      <p className="small muted">{t('tools.pick.hint')}</p>
      {items === null && <p className="muted">{t('tools.pick.loading')}</p>}
      {items !== null && items.length === 0 && <p className="muted">{t('tools.pick.empty')}</p>}
      <div className="zpick-list">
        {items?.map((f) => {
          const on = isPicked(f.id);
          return (
            <button key={f.id} type="button" className={on ? 'zpick-row on' : 'zpick-row'} data-action="v2.tools.pick_file" aria-pressed={on}
              disabled={multiple && !on && picked.length >= max} onClick={() => click(f)}>
              <span aria-hidden="true">{multiple ? (on ? '☑' : '☐') : (on ? '●' : '○')}</span>
              <span className="z-grow">{withExtension(f.name, f.ext)}</span>
              {typeof f.modifiedAt === 'number' && <span className="small muted">{labelText(t, agoText(f.modifiedAt, Date.now(), lang))}</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export interface PrepareReply {
  segments: number;
  chars: number;
  files: { fileId: string; name: string; ext: string; paras: { page: number; text: string }[]; total: number }[];
}

/** The LLM service's display name and model; the name is empty while none is chosen. */
export function useLlmInfo(): { name: string; model: string } {
  const { t } = useTexts();
  const llm = useApp((s) => s.snap?.llm) as { provider?: string; model?: string } | undefined;
  const p = llm?.provider ?? 'none';
  return {
    name: p === 'none' ? '' : p === 'deepseek' ? 'DeepSeek' : 'ChatGPT (OpenAI)',
    model: llm?.model ? llm.model : t('tools.defaultModel'),
  };
}

export function SendConfirm({ prep }: { prep: PrepareReply }) {
  const { t, lang } = useTexts();
  const info = useLlmInfo();
  const [show, setShow] = useState(false);
  const fmt = (n: number) => formatNumber(n, lang);
  return (
    <div className="zconfirm">
      <p>{t('tools.confirm.lead', { name: info.name, model: info.model })}</p>
      <p className="small"><Send size={12} aria-hidden="true" /> {t('tools.confirm.stat', { count: prep.segments, segments: fmt(prep.segments), chars: fmt(prep.chars) })}</p>
      <ul className="small">
        {prep.files.map((f) => (
          <li key={f.fileId}>
            <b>{withExtension(f.name, f.ext)}</b>{' '}
            {t('tools.confirm.file', { count: f.total, total: f.total, n: f.paras.length, pages: distinctPages(f.paras).join(t('tools.sep')) })}
          </li>
        ))}
      </ul>
      <button type="button" className="nlink small" data-action="v2.tools.show_text" onClick={() => setShow(!show)}>
        {t(show ? 'tools.confirm.hide' : 'tools.confirm.show')}
      </button>
      {show && (
        <div className="zconfirm-text small">
          {prep.files.flatMap((f, k) => f.paras.map((p, i) => (
            <p key={`${f.fileId}:${i}`}><i>{t('tools.cite', { n: k + 1, page: p.page })}</i> {p.text}</p>
          )))}
        </div>
      )}
      <p className="small muted">{t('tools.confirm.why')}</p>
    </div>
  );
}

export function CiteButton({ c, list, single }: { c: Cited; list: readonly { fileId: string; name: string; ext?: string }[]; single: boolean }) {
  const { t } = useTexts();
  const entry = citedEntry(c, list);
  if (!entry) return null;
  const name = withExtension(entry.name, entry.ext);
  return (
    <button type="button" className="zcite" data-action="v2.tools.cite" title={name} onClick={() => void openFileAt(entry.fileId, name, c.page)}>
      {single ? t('tools.citeOne', { page: c.page }) : t('tools.cite', { n: c.src, page: c.page })}
    </button>
  );
}

export function Steps({ step, pickKey, t }: { step: string; pickKey: string; t: T }) {
  const at = step === 'pick' ? 0 : step === 'confirm' ? 1 : 2;
  return (
    <div className="zsteps">
      {[pickKey, 'tools.step.confirm', 'tools.step.done'].map((k, i) => <span key={k} className={i === at ? 'on' : ''}>{`${i + 1}. ${t(k)}`}</span>)}
    </div>
  );
}

/** Writes the text to the clipboard and acknowledges once the write has settled. */
export function copyText(text: string, ack: () => void): void {
  const clip = globalThis.navigator?.clipboard;
  if (!clip) return;
  void clip.writeText(text).then(ack, ack);
}

export const copied = (t: T) => () => appStore.getState().toast('ok', t('tools.copied'));
