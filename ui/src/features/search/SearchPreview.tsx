// The right-hand pane of the search page for the selected hit: where the match
// is, the passage around it (or why a name-only match has none), where the file
// lives and what can be done with it. Mail-index hits show the mail preview.

import { FileText, X } from 'lucide-react';
import { ActionButton, AdvTag, BusyActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { FindOriginalButton } from '../mail/pieces';
import { MailHitPreview, type MailHit } from '../mail/MailIndexCards';
import { Highlighted } from './Highlighted';
import { openLabel, previewTag, sourceIndexKey, whyNoText, type SearchHit } from './searchLogic';
import { useFileRecord } from './useFileRecord';
import { WrappingName } from '../../helpers/nameBreaks';

export interface PreviewHandlers {
  onClose: () => void;
  onOpen: (hit: SearchHit) => Promise<void>;
  onReveal: (hit: SearchHit) => Promise<void>;
  onInFiles: (hit: SearchHit) => void;
  onAsk: () => void;
}

export function SearchPreview({ hit, advanced, ...h }: { hit: SearchHit; advanced: boolean } & PreviewHandlers) {
  useLayer(h.onClose, null); // Esc closes the preview; the page around it keeps its keys
  if (hit.mail) return <MailHitPreview hit={hit as unknown as MailHit} onClose={h.onClose} />;
  return <FilePreview hit={hit} advanced={advanced} {...h} />;
}

function FilePreview({ hit, advanced, onClose, onOpen, onReveal, onInFiles, onAsk }: { hit: SearchHit; advanced: boolean } & PreviewHandlers) {
  const { t } = useTexts();
  const file = useFileRecord(hit.fileId);
  const sources = useApp((s) => s.snap?.sources);
  const notesSourceId = useApp((s) => s.snap?.notesSourceId);
  const source = Array.isArray(sources) && file ? sources.find((s) => s.id === file.sourceId) : undefined;
  const why = whyNoText(hit, file, source?.cloud, aiFeatures, t);
  const copy = file?.mailCopy !== undefined && file?.mailCopy !== null && file?.mailCopy !== false;
  return (
    <div className="card spv" data-preview="file">
      <div className="spv-h">
        <FileText size={16} aria-hidden="true" />
        <b className="spv-name"><WrappingName name={hit.name} /></b>
        <button type="button" className="spv-x" onClick={onClose} aria-label={t('common.close')}><X size={16} aria-hidden="true" /></button>
      </div>
      {/* what gives up room (and scrolls) when the preview is short; the head and the buttons never do */}
      <div className="spv-mid">
        <span className="pill spv-tag">{previewTag(hit, why, t)}</span>
        {why ? <p className="muted spv-text">{t(why.text, why.args)}</p> : <p className="spv-text"><Highlighted text={hit.context} /></p>}
        <div className="small spv-loc">
          <b>{t(copy ? 'search.pv.copyLoc' : 'search.pv.fileLoc')}</b>{' '}
          <span className="spv-path"><WrappingName name={hit.path} /></span>{hit.offline ? t('search.pv.offline') : ''}
        </div>
      </div>
      <div className="spv-btns">
        <BusyActionButton id="search.open_file" className="btn sm" disabled={hit.offline} onRun={() => onOpen(hit)}>{openLabel(hit, copy, t)}</BusyActionButton>
        <BusyActionButton id="search.reveal" className="btn ghost sm" disabled={hit.offline} onRun={() => onReveal(hit)}>
          {t(copy ? 'search.pv.revealCopy' : 'search.pv.reveal')}
        </BusyActionButton>
        {file?.mailOriginalAvailable === true && <FindOriginalButton target={{ fileId: hit.fileId }} />}
        <ActionButton id="search.in_files" className="btn ghost sm" onClick={() => onInFiles(hit)}>{t('search.pv.inFiles')}</ActionButton>
        {file && typeof notesSourceId === 'string' && file.sourceId === notesSourceId && (
          <ActionButton id="search.edit_note" className="btn ghost sm" onClick={() => appStore.getState().openNote(hit.fileId)}>
            {t('search.pv.editNote')}
          </ActionButton>
        )}
        {aiFeatures && <ActionButton id="search.ai" className="btn ai sm" onClick={onAsk}>{t('search.ai.title')}</ActionButton>}
      </div>
      {advanced && (
        <div className="spv-adv small">
          <div className="spv-adv-h"><b>{t('search.adv.detail')}</b> <AdvTag /></div>
          <dl>
            <dt>{t('search.adv.via')}</dt><dd>{t(`search.via.${hit.via}`)}</dd>
            <dt>{t('search.adv.score')}</dt><dd>{hit.score.toFixed(3)}</dd>
            <dt>{t('search.adv.from')}</dt><dd>{t(sourceIndexKey(hit.via))}</dd>
            <dt>{t('search.adv.fileId')}</dt><dd><code>{hit.fileId}</code></dd>
          </dl>
        </div>
      )}
    </div>
  );
}
