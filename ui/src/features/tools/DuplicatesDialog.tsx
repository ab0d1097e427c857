// "Find duplicates": groups of files with identical content, largest first,
// the oldest copy first in each group. It only lists and shows copies in their
// folders; it never deletes or moves anything.

import { useEffect, useState } from 'react';
import { Copy, ShieldCheck } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { itemLabel, withExtension } from '../../i18n/translate';
import { callResult, runCommand } from '../../helpers/commands';
import { agoText, labelText } from '../../helpers/labels';
import { useApp } from '../../store/appStore';
import type { DialogProps } from '../placeholders';
import { ToolDialog } from './ToolDialog';
import { BusyButton } from '../../actions/ActionButton';
import { DUP_STEP, extraKB, moreGroups, sizeText, type DupResult } from './toolsLogic';
import './tools.css';

export function DuplicatesDialog({ onClose }: DialogProps) {
  const { t, lang } = useTexts();
  const sources = useApp((s) => s.snap?.sources);
  const [result, setResult] = useState<DupResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState(DUP_STEP);
  useEffect(() => {
    let live = true;
    void callResult<DupResult>('dup.find').then((r) => {
      if (!live) return;
      if (r.ok) setResult({ ...r.data, groups: Array.isArray(r.data?.groups) ? r.data.groups : [] });
      else setError(r.msg);
    });
    return () => { live = false; };
  }, []);
  const fmt = (n: number) => formatNumber(n, lang);
  const size = (kb: number) => sizeText(kb, fmt);
  const sourceName = (id: string) => {
    const s = Array.isArray(sources) ? sources.find((x) => x.id === id) : undefined;
    return s ? (itemLabel(s) ?? '—') : '—';
  };
  const groups = result?.groups ?? [];
  const more = moreGroups(groups.length, shown);
  return (
    <ToolDialog title={t('tools.dup.title')} icon={<Copy size={16} aria-hidden="true" />} onClose={() => onClose()} wide
      foot={<button type="button" className="btn" data-action="v2.tools.close" onClick={() => onClose()}>{t('tools.close')}</button>}>
      <p className="small zsafe"><ShieldCheck size={14} aria-hidden="true" /> {t('tools.dup.safe')}</p>
      {!result && !error && <p className="muted">{t('tools.dup.loading')}</p>}
      {error && <p className="bad" role="alert">{t('tools.failed', { msg: error })}</p>}
      {result && (
        <>
          <p className="zdup-stat">{t('tools.dup.stat', { count: groups.length, checked: fmt(result.checked), size: size(extraKB(groups)) })}</p>
          {result.skipped > 0 && <p className="small muted">{t('tools.dup.skipped', { count: result.skipped })}</p>}
          {groups.length === 0 && <p className="muted">{t('tools.dup.none')}</p>}
          {groups.slice(0, shown).map((g) => (
            <section key={g.key} className="zdup-group">
              <div className="zdup-h">
                <b>{g.copies[0] ? withExtension(g.copies[0].name, g.copies[0].ext) : ''}</b>{' '}
                <span className="small muted">{t('tools.dup.copies', { count: g.copies.length, size: size(g.sizeKB) })}</span>
              </div>
              {g.copies.map((c, i) => {
                const when = labelText(t, agoText(c.modifiedAt, Date.now(), lang));
                const src = sourceName(c.sourceId);
                return (
                  <div key={c.fileId} className="zdup-row" data-file-id={c.fileId}>
                    <span className="zdup-path" title={c.path}>{c.path}</span>
                    <span className="small muted" title={src}>{src}</span>
                    <span className="small muted" title={when}>{t('tools.dup.modified', { time: when })}</span>
                    {i === 0 && <span className="pill zdup-oldest">{t('tools.dup.oldest')}</span>}
                    <BusyButton className="btn ghost sm" data-action="v2.tools.reveal" onRun={() => runCommand('files.reveal', { id: c.fileId })}>
                      {t('tools.dup.reveal')}
                    </BusyButton>
                  </div>
                );
              })}
            </section>
          ))}
          {more > 0 && (
            <button type="button" className="btn ghost sm" data-action="v2.tools.more" onClick={() => setShown((n) => n + DUP_STEP)}>
              {t('tools.dup.more', { count: more })}
            </button>
          )}
        </>
      )}
    </ToolDialog>
  );
}
