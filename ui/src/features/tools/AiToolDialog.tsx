// The course every LLM tool dialog takes: pick files, see exactly what will be
// sent ("tools.prepare"), send, wait, read the result. The dialog owns the
// steps, the error line and the foot buttons of the first two steps; the tool
// gives its picker, its LLM call, how its result reads and the result's own
// buttons. Nothing reaches the LLM service before "Send", and an answer that
// arrives after the dialog was closed or sent again is dropped.

import { useRef, useState, type ReactNode } from 'react';
import { Send } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { callResult, type CmdResult } from '../../helpers/commands';
import { ToolDialog } from './ToolDialog';
import { SendConfirm, Steps, type PrepareReply } from './toolParts';

type Step = 'pick' | 'confirm' | 'busy' | 'done';

export interface AiToolProps<R> {
  title: string;
  icon: ReactNode;
  wide?: boolean;
  /** The first step's name in the step list. */
  pickKey: string;
  /** The files picked so far; "Next" waits for one. */
  fileIds: readonly string[];
  onClose: () => void;
  /** The picker of the first step. */
  pick: ReactNode;
  /** The LLM call made on "Send"; its value is the result shown. */
  generate: () => Promise<CmdResult<R>>;
  /** The result, with the passages that were sent. */
  result: (r: R, prep: PrepareReply) => ReactNode;
  /** The result's buttons, before "Close". */
  resultButtons: (r: R) => ReactNode;
}

export function AiToolDialog<R>({ title, icon, wide, pickKey, fileIds, onClose, pick, generate, result, resultButtons }: AiToolProps<R>) {
  const { t } = useTexts();
  const [step, setStep] = useState<Step>('pick');
  const [prep, setPrep] = useState<PrepareReply | null>(null);
  const [answer, setAnswer] = useState<R | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = useRef(0);
  const close = () => {
    run.current += 1;
    onClose();
  };
  const next = async () => {
    setError(null);
    const r = await callResult<PrepareReply>('tools.prepare', { fileIds: [...fileIds] });
    if (r.ok) {
      setPrep({ ...r.data, files: Array.isArray(r.data?.files) ? r.data.files : [] });
      setStep('confirm');
    } else setError(r.msg);
  };
  const send = async () => {
    setError(null);
    setStep('busy');
    const mine = ++run.current;
    const r = await generate();
    if (mine !== run.current) return;
    if (r.ok) {
      setAnswer(r.data);
      setStep('done');
    } else {
      setError(r.msg);
      setStep('confirm');
    }
  };

  const foot = step === 'pick' ? (
    <>
      <button type="button" className="btn ghost" data-action="v2.tools.cancel" onClick={close}>{t('tools.cancel')}</button>
      <button type="button" className="btn" data-action="v2.tools.next" disabled={fileIds.length === 0} onClick={() => void next()}>{t('tools.next')}</button>
    </>
  ) : step === 'confirm' ? (
    <>
      <button type="button" className="btn ghost" data-action="v2.tools.back" onClick={() => setStep('pick')}>{t('tools.back')}</button>
      <button type="button" className="btn ai" data-action="v2.tools.send" onClick={() => void send()}><Send size={13} aria-hidden="true" /> {t('tools.confirm.send')}</button>
    </>
  ) : step === 'done' && answer !== null ? (
    <>
      {resultButtons(answer)}
      <button type="button" className="btn" data-action="v2.tools.close" onClick={close}>{t('tools.close')}</button>
    </>
  ) : undefined;

  return (
    <ToolDialog title={title} icon={icon} onClose={close} foot={foot} wide={wide}>
      <Steps step={step} pickKey={pickKey} t={t} />
      {error && <p className="bad" role="alert">{t('tools.failed', { msg: error })}</p>}
      {step === 'pick' && pick}
      {step === 'confirm' && prep && <SendConfirm prep={prep} />}
      {step === 'busy' && <p className="muted">{t('tools.busy')}</p>}
      {step === 'done' && answer !== null && prep && result(answer, prep)}
    </ToolDialog>
  );
}
