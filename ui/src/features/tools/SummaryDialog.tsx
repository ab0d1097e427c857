// "Summarize a file": pick one file, check the passages that will be sent,
// wait for the LLM service, and read its key points with a page citation after
// each; copy them or keep them as a note. Nothing is sent before "Send".

import { useRef, useState } from 'react';
import { FileText, Send } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { withExtension } from '../../i18n/translate';
import { callResult, saveNote } from '../../helpers/commands';
import { appStore } from '../../store/appStore';
import type { DialogProps } from '../placeholders';
import { ToolDialog } from './ToolDialog';
import { CiteButton, copied, copyText, FilePicker, SendConfirm, Steps, type PickFile, type PrepareReply } from './toolParts';
import { summaryMarkdown, summaryNote, type Cited } from './toolsLogic';
import './tools.css';

type Step = 'pick' | 'confirm' | 'busy' | 'done';

export function SummaryDialog({ onClose }: DialogProps) {
  const { t } = useTexts();
  const [step, setStep] = useState<Step>('pick');
  const [picked, setPicked] = useState<PickFile[]>([]);
  const [prep, setPrep] = useState<PrepareReply | null>(null);
  const [points, setPoints] = useState<Cited[]>([]);
  const [error, setError] = useState<string | null>(null);
  const run = useRef(0);
  const close = () => { run.current += 1; onClose(); };
  const file = picked[0];
  const next = async () => {
    setError(null);
    const r = await callResult<PrepareReply>('tools.prepare', { fileIds: [file.id] });
    if (r.ok) {
      setPrep({ ...r.data, files: Array.isArray(r.data?.files) ? r.data.files : [] });
      setStep('confirm');
    } else setError(r.msg);
  };
  const send = async () => {
    setError(null);
    setStep('busy');
    const mine = ++run.current;
    const r = await callResult<{ points?: Cited[] }>('tools.summarize', { fileId: file.id });
    if (mine !== run.current) return;
    if (r.ok) {
      setPoints(Array.isArray(r.data?.points) ? r.data.points : []);
      setStep('done');
    } else {
      setError(r.msg);
      setStep('confirm');
    }
  };
  const prepared = prep?.files.find((f) => f.fileId === file?.id) ?? prep?.files[0];
  const fullName = file ? withExtension(file.name, file.ext) : '';
  const md = summaryMarkdown(points, t);
  const keepAsNote = async () => {
    const bare = file.ext && file.name.toLowerCase().endsWith(`.${file.ext.toLowerCase()}`) ? file.name.slice(0, -(file.ext.length + 1)) : file.name;
    const note = summaryNote(bare, file.ext ?? '', md, t);
    const r = await saveNote(undefined, note.title, note.body);
    if (r.ok) appStore.getState().toast('ok', t('tools.sum.saved', { title: note.title }));
    else appStore.getState().toast('warn', t('tools.failed', { msg: r.msg }));
  };
  const foot = step === 'pick' ? (
    <>
      <button type="button" className="btn ghost" data-action="v2.tools.cancel" onClick={close}>{t('tools.cancel')}</button>
      <button type="button" className="btn" data-action="v2.tools.next" disabled={!file} onClick={() => void next()}>{t('tools.next')}</button>
    </>
  ) : step === 'confirm' ? (
    <>
      <button type="button" className="btn ghost" data-action="v2.tools.back" onClick={() => setStep('pick')}>{t('tools.back')}</button>
      <button type="button" className="btn ai" data-action="v2.tools.send" onClick={() => void send()}><Send size={13} aria-hidden="true" /> {t('tools.confirm.send')}</button>
    </>
  ) : step === 'done' ? (
    <>
      <button type="button" className="btn ghost" data-action="v2.tools.copy" onClick={() => copyText(md, copied(t))}>{t('tools.copy')}</button>
      <button type="button" className="btn ghost" data-action="v2.tools.save_note" onClick={() => void keepAsNote()}>{t('tools.sum.save')}</button>
      <button type="button" className="btn" data-action="v2.tools.close" onClick={close}>{t('tools.close')}</button>
    </>
  ) : undefined;
  return (
    <ToolDialog title={t('tools.sum.title')} icon={<FileText size={16} aria-hidden="true" />} onClose={close} foot={foot}>
      <Steps step={step} pickKey="tools.step.pick" t={t} />
      {error && <p className="bad" role="alert">{t('tools.failed', { msg: error })}</p>}
      {step === 'pick' && <FilePicker multiple={false} max={1} picked={picked} setPicked={setPicked} />}
      {step === 'confirm' && prep && <SendConfirm prep={prep} />}
      {step === 'busy' && <p className="muted">{t('tools.busy')}</p>}
      {step === 'done' && (
        <div className="zres">
          <h4>{t('tools.sum.head', { name: fullName })}</h4>
          <ul>
            {points.map((p, i) => (
              <li key={i}><span className="zres-text">{p.text}</span><CiteButton c={p} list={prep?.files ?? []} single /></li>
            ))}
          </ul>
          {prepared && prepared.total > prepared.paras.length && (
            <p className="small muted">{t('tools.sum.partial', { n: prepared.paras.length, total: prepared.total })}</p>
          )}
          <p className="small muted">{t('tools.checkSrc')}</p>
        </div>
      )}
    </ToolDialog>
  );
}
