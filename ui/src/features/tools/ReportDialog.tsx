// "Work report": a weekly report or a project summary drafted by the LLM
// service from up to six files, picked by hand or taken from a smart folder,
// with a numbered source after each sentence; copied as Markdown or exported
// as a Markdown or Word file. Nothing is sent before "Send".

import { useRef, useState } from 'react';
import { ClipboardList } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { withExtension } from '../../i18n/translate';
import { callResult, listFiles } from '../../helpers/commands';
import { appStore, useApp } from '../../store/appStore';
import { smartFolderName } from '../smart/smartText';
import type { DialogProps } from '../placeholders';
import { AiToolDialog } from './AiToolDialog';
import { CiteButton, copied, copyText, FilePicker, type PickFile } from './toolParts';
import { REPORT_MAX, reportMarkdown, smartPicks, type ReportReply } from './toolsLogic';
import './tools.css';

type Tpl = 'weekly' | 'project';
interface Smart { id: string; name?: string; count?: number; sort?: number }

export function ReportDialog({ onClose }: DialogProps) {
  const { t } = useTexts();
  const smartRaw = useApp((s) => s.snap?.smart);
  const [tpl, setTpl] = useState<Tpl>('weekly');
  const [from, setFrom] = useState<'files' | 'smart'>('files');
  const [smartId, setSmartId] = useState<string | null>(null);
  const [picked, setPicked] = useState<PickFile[]>([]);
  // numbers the smart folder reads: only the latest one's files are taken
  const read = useRef(0);
  const smart = (Array.isArray(smartRaw) ? smartRaw : []).filter((f): f is Smart => typeof (f as Smart)?.id === 'string')
    .sort((a, b) => (a.sort ?? 0) - (b.sort ?? 0));

  const pickSmart = async (id: string) => {
    setSmartId(id);
    setPicked([]);
    const mine = ++read.current;
    // reading with the open time given keeps the folder's new marks: this is not the user opening it
    const r = await listFiles({ smartId: id, limit: 100, smartOpenedAt: Date.now() });
    if (mine !== read.current) return;
    const items = r.ok ? (r.data as { items?: unknown } | null)?.items : [];
    setPicked(smartPicks((Array.isArray(items) ? items : []) as (PickFile & { state?: string })[]));
  };
  const generate = async () => {
    const r = await callResult<ReportReply>('report.generate', { fileIds: picked.map((p) => p.id), tpl });
    if (!r.ok) return r;
    const report: ReportReply = {
      tpl: r.data?.tpl === 'project' ? 'project' : 'weekly',
      sections: Array.isArray(r.data?.sections) ? r.data.sections.map((s) => ({ ...s, lines: Array.isArray(s.lines) ? s.lines : [] })) : [],
      sources: Array.isArray(r.data?.sources) ? r.data.sources : [],
    };
    return { ok: true as const, data: report };
  };
  const exportAs = async (md: string, format: 'md' | 'docx') => {
    const r = await callResult<{ path?: string }>('report.export', { markdown: md, format });
    if (r.ok) appStore.getState().toast('ok', t('tools.rep.exported', { path: r.data?.path ?? '' }));
    else appStore.getState().toast('warn', t('tools.failed', { msg: r.msg }));
  };

  const pick = (
    <>
      <b>{t('tools.rep.tpl')}</b>
      <div className="ztpl">
        {(['weekly', 'project'] as const).map((k) => (
          <button key={k} type="button" className={tpl === k ? 'on' : ''} data-action="v2.tools.tpl" aria-pressed={tpl === k} onClick={() => setTpl(k)}>
            <b>{t(`tools.rep.tplName.${k}`)}</b><br /><span className="small muted">{t(`tools.rep.tplSub.${k}`)}</span>
          </button>
        ))}
      </div>
      <div className="set-row">
        <b>{t('tools.rep.from')}</b>
        <span className="small muted">{t('tools.rep.picked', { count: picked.length, max: REPORT_MAX })}</span>
      </div>
      <span className="seg">
        <button type="button" className={from === 'files' ? 'sg on' : 'sg'} data-action="v2.tools.from" onClick={() => { read.current += 1; setFrom('files'); setSmartId(null); setPicked([]); }}>
          {t('tools.rep.fromFiles')}
        </button>
        <button type="button" className={from === 'smart' ? 'sg on' : 'sg'} data-action="v2.tools.from" onClick={() => { setFrom('smart'); setPicked([]); }}>
          {t('tools.rep.fromSmart')}
        </button>
      </span>
      {from === 'files' && <FilePicker multiple max={REPORT_MAX} picked={picked} setPicked={setPicked} />}
      {from === 'smart' && (
        <div className="zsmart">
          {smart.length === 0 && <p className="muted">{t('tools.rep.smartEmpty')}</p>}
          {smart.map((f) => (
            <label key={f.id} className="zpick-row">
              <input type="radio" name="zsmart" data-action="v2.tools.pick_smart" checked={smartId === f.id} onChange={() => void pickSmart(f.id)} />
              <span className="z-grow">{smartFolderName(f.name)}</span>
              <span className="small muted">{t('tools.rep.smartCount', { count: f.count ?? 0 })}</span>
            </label>
          ))}
          {smart.length > 0 && <p className="small muted">{t('tools.rep.smartHint', { max: REPORT_MAX })}</p>}
        </div>
      )}
    </>
  );

  return (
    <AiToolDialog<ReportReply>
      title={t('tools.rep.title')}
      icon={<ClipboardList size={16} aria-hidden="true" />}
      wide
      pickKey="tools.step.pickMany"
      fileIds={picked.map((p) => p.id)}
      onClose={() => { read.current += 1; onClose(); }}
      pick={pick}
      generate={generate}
      resultButtons={(report) => {
        const md = reportMarkdown(report, t);
        return (
          <>
            <button type="button" className="btn ghost" data-action="v2.tools.copy" onClick={() => copyText(md, copied(t))}>{t('tools.copy')}</button>
            <button type="button" className="btn ghost" data-action="v2.tools.export_md" onClick={() => void exportAs(md, 'md')}>{t('tools.rep.exportMd')}</button>
            <button type="button" className="btn ghost" data-action="v2.tools.export_docx" onClick={() => void exportAs(md, 'docx')}>{t('tools.rep.exportDocx')}</button>
          </>
        );
      }}
      result={(report) => (
        <div className="zres">
          <h4>{t(`tools.rep.draft.${report.tpl}`)}</h4>
          {report.sections.map((s) => (
            <section key={s.key}>
              <b>{t(`tools.rep.sec.${s.key}`)}</b>
              {s.lines.length === 0 ? <p className="small muted">{t('tools.rep.secEmpty')}</p> : (
                <ul>
                  {s.lines.map((l, i) => <li key={i}><span className="zres-text">{l.text}</span><CiteButton c={l} list={report.sources} single={false} /></li>)}
                </ul>
              )}
            </section>
          ))}
          <b>{t('tools.rep.sources')}</b>
          <ol className="small">{report.sources.map((s) => <li key={s.n}>{withExtension(s.name, s.ext)}</li>)}</ol>
          <p className="small muted">{t('tools.checkSrc')}</p>
        </div>
      )}
    />
  );
}
