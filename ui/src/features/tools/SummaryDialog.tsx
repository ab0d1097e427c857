// "Summarize a file": pick one file, check the passages that will be sent,
// wait for the LLM service, and read its key points with a page citation after
// each; copy them or keep them as a note. Nothing is sent before "Send".

import { useState } from 'react';
import { FileText } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { withExtension } from '../../i18n/translate';
import { callResult, saveNote } from '../../helpers/commands';
import { appStore } from '../../store/appStore';
import type { DialogProps } from '../placeholders';
import { AiToolDialog } from './AiToolDialog';
import { CiteButton, copied, copyText, FilePicker, type PickFile } from './toolParts';
import { summaryMarkdown, summaryNote, type Cited } from './toolsLogic';
import './tools.css';

export function SummaryDialog({ onClose }: DialogProps) {
  const { t } = useTexts();
  const [picked, setPicked] = useState<PickFile[]>([]);
  const file = picked[0];
  const fullName = file ? withExtension(file.name, file.ext) : '';
  const generate = async () => {
    const r = await callResult<{ points?: Cited[] }>('tools.summarize', { fileId: file.id });
    return r.ok ? { ok: true as const, data: Array.isArray(r.data?.points) ? r.data.points : [] } : r;
  };
  const keepAsNote = async (md: string) => {
    const bare = file.ext && file.name.toLowerCase().endsWith(`.${file.ext.toLowerCase()}`) ? file.name.slice(0, -(file.ext.length + 1)) : file.name;
    const note = summaryNote(bare, file.ext ?? '', md, t);
    const r = await saveNote(undefined, note.title, note.body);
    if (r.ok) appStore.getState().toast('ok', t('tools.sum.saved', { title: note.title }));
    else appStore.getState().toast('warn', t('tools.failed', { msg: r.msg }));
  };
  return (
    <AiToolDialog<Cited[]>
      title={t('tools.sum.title')}
      icon={<FileText size={16} aria-hidden="true" />}
      pickKey="tools.step.pick"
      fileIds={file ? [file.id] : []}
      onClose={onClose}
      pick={<FilePicker multiple={false} max={1} picked={picked} setPicked={setPicked} />}
      generate={generate}
      resultButtons={(points) => {
        const md = summaryMarkdown(points, t);
        return (
          <>
            <button type="button" className="btn ghost" data-action="v2.tools.copy" onClick={() => copyText(md, copied(t))}>{t('tools.copy')}</button>
            <button type="button" className="btn ghost" data-action="v2.tools.save_note" onClick={() => void keepAsNote(md)}>{t('tools.sum.save')}</button>
          </>
        );
      }}
      result={(points, prep) => {
        const prepared = prep.files.find((f) => f.fileId === file?.id) ?? prep.files[0];
        return (
          <div className="zres">
            <h4>{t('tools.sum.head', { name: fullName })}</h4>
            <ul>
              {points.map((p, i) => (
                <li key={i}><span className="zres-text">{p.text}</span><CiteButton c={p} list={prep.files} single /></li>
              ))}
            </ul>
            {prepared && prepared.total > prepared.paras.length && (
              <p className="small muted">{t('tools.sum.partial', { n: prepared.paras.length, total: prepared.total })}</p>
            )}
            <p className="small muted">{t('tools.checkSrc')}</p>
          </div>
        );
      }}
    />
  );
}
