// "Index info" at the foot of the detail pane (advanced mode): what the
// index really holds for one file. A reply is shown only while the file shown
// is the one, in the same state, that the reply was asked for.

import { useEffect, useState } from 'react';
import { AdvTag } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { callResult } from '../../helpers/commands';
import { fileStateStyle } from '../../helpers/labels';
import { aiFeatures } from '../../store/appStore';
import type { FileItem } from './fileList';

export interface IndexInfo {
  sha256?: string | null;
  searchChunks?: number;
  vectorChunks?: number;
  vectorDimensions?: number[];
}

export type InfoState =
  | { kind: 'loading' }
  | { kind: 'error'; msg: string }
  | { kind: 'ready'; id: string; state: string | undefined; info: IndexInfo };

/** The reply to draw for a file, or null while it belongs to another file or state. */
export function infoFor(s: InfoState, file: { id: string; state?: string }): IndexInfo | null {
  return s.kind === 'ready' && s.id === file.id && s.state === file.state ? s.info : null;
}

export function IndexDetailsBlock({ file }: { file: FileItem }) {
  const { t } = useTexts();
  const [s, setS] = useState<InfoState>({ kind: 'loading' });
  useEffect(() => {
    let live = true;
    const asked = { id: file.id, state: file.state };
    setS({ kind: 'loading' });
    void callResult<IndexInfo>('files.index_info', { id: file.id }).then((r) => {
      if (!live) return;
      setS(r.ok ? { kind: 'ready', ...asked, info: (r.data ?? {}) as IndexInfo } : { kind: 'error', msg: r.msg });
    });
    return () => {
      live = false;
    };
  }, [file.id, file.state]);
  const info = infoFor(s, file);
  const dims = Array.isArray(info?.vectorDimensions) ? info.vectorDimensions : [];
  const errCode = typeof file.errCode === 'string' && file.errCode !== '' ? file.errCode : null;
  return (
    <div className="ixinfo" data-testid="file-index-info">
      <h4>{t('ixinfo.title')} <AdvTag /></h4>
      <dl className="kv2">
        <dt>{t('ixinfo.fileId')}</dt>
        <dd><code>{file.id}</code></dd>
        {s.kind === 'error' ? (
          <><dt>{t('ixinfo.record')}</dt><dd style={{ color: 'var(--c-bad)' }}>{t('ixinfo.err', { msg: s.msg })}</dd></>
        ) : !info ? (
          <><dt>{t('ixinfo.record')}</dt><dd>{t('ixinfo.loading')}</dd></>
        ) : (
          <>
            <dt>{t('ixinfo.sha')}</dt>
            <dd>{info.sha256 ? <code style={{ overflowWrap: 'anywhere' }}>{info.sha256}</code> : t('ixinfo.noSha')}</dd>
            <dt>{t('ixinfo.kw')}</dt>
            <dd>{t('ixinfo.chunks', { count: info.searchChunks ?? 0 })}</dd>
            <dt>{t('ixinfo.vec')}</dt>
            <dd>
              {(info.vectorChunks ?? 0) === 0 ? t('ixinfo.noVec') : (
                <>
                  {t('ixinfo.vecCount', { count: info.vectorChunks, dims: dims.join(t('common.listSep')) })}
                  {/* More than one width means vectors of an older model remain. */}
                  {dims.length > 1 && <span className="muted">{t('ixinfo.vecOld')}</span>}
                </>
              )}
            </dd>
          </>
        )}
        <dt>OCR</dt>
        <dd>{file.needsOcr === true ? t('ixinfo.ocrNeed', { state: t(fileStateStyle(file, aiFeatures).label) }) : t('ixinfo.ocrNo')}</dd>
        {errCode && (
          <><dt>{t('ixinfo.error')}</dt>
            <dd style={{ color: 'var(--c-bad)' }}><code>{errCode}</code> {t('ixinfo.retries', { count: typeof file.retries === 'number' ? file.retries : 0 })}</dd></>
        )}
      </dl>
    </div>
  );
}
