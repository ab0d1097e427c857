// The web shell's folder chooser: a dialog that browses folders, starting at
// the home folder, with a path field the person can type into. "Choose this
// folder" answers the folder whose contents are listed (or the typed path, once
// it lists); cancelling answers null, as the desktop's folder dialog does.

import { useEffect, useRef, useState } from 'react';
import { ArrowUp, Folder, Loader2, X } from 'lucide-react';
import { errorText } from '../../bridge/errorText';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { formatNumber } from '../../i18n/format';
import { listFolders, type FolderListing } from './chooserFlow';
import './chooser.css';

export interface FolderChooserProps {
  title: string;
  /** Called once: the chosen folder's path, or null when cancelled. */
  onDone: (path: string | null) => void;
  list?: (path: string) => Promise<FolderListing>;
}

export function FolderChooser({ title, onDone, list = listFolders }: FolderChooserProps) {
  const { t, lang } = useTexts();
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(true);
  const done = useRef(false);
  const latest = useRef(0);
  // Counts the person's edits of the path field, so that a listing asked for
  // before they typed does not overwrite what they typed.
  const edits = useRef(0);
  const field = useRef<HTMLInputElement>(null);
  // A layer like every other dialog: Esc cancels, Tab stays inside, and the
  // focus goes back to the control that opened it.
  const box = useLayer(() => finish(null));

  const finish = (path: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(path);
  };

  /** Lists `path`; the listing shown is always that of the latest request. */
  const open = async (path: string): Promise<FolderListing | null> => {
    const n = ++latest.current;
    const editsAtAsk = edits.current;
    setBusy(true);
    try {
      const l = await list(path);
      if (n !== latest.current) return null;
      setListing(l);
      if (edits.current === editsAtAsk) setTyped(l.path);
      setError('');
      return l;
    } catch (e) {
      if (n === latest.current) setError(errorText(e));
      return null;
    } finally {
      if (n === latest.current) setBusy(false);
    }
  };

  useEffect(() => {
    void open('');
    field.current?.focus();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const choose = async () => {
    if (listing && typed.trim() === listing.path) return finish(listing.path);
    const l = await open(typed);
    if (l) finish(l.path);
  };

  return (
    <div className="modal-bg ztool-bg" onMouseDown={(e) => { if (e.target === e.currentTarget) finish(null); }}>
      <div ref={box} className="modal chooser" role="dialog" aria-modal="true" aria-label={title} data-dialog="folder-chooser">
        <div className="mh">
          <h3>{title}</h3>
          <button type="button" data-action="chooser.close" aria-label={t('shell.chooser.cancel')} onClick={() => finish(null)}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="chooser-bar">
          <button type="button" className="btn ghost sm" data-action="chooser.up" disabled={busy || !listing?.parent}
            onClick={() => listing && void open(listing.parent)}>
            <ArrowUp size={13} aria-hidden="true" /> {t('shell.chooser.up')}
          </button>
          <input ref={field} className="chooser-path" data-field="chooser-path" aria-label={t('shell.chooser.path')} value={typed}
            spellCheck={false} onChange={(e) => { edits.current += 1; setTyped(e.target.value); }}
            onKeyDown={(e) => { if (e.key === 'Enter') void open(typed); }} />
          <button type="button" className="btn ghost sm" data-action="chooser.go" disabled={busy} onClick={() => void open(typed)}>
            {t('shell.chooser.go')}
          </button>
        </div>
        {error !== '' && <p className="err" role="alert">{error}</p>}
        <ul className="chooser-list" aria-busy={busy}>
          {listing?.folders.map((f) => (
            <li key={f.path}>
              <button type="button" data-action="chooser.open" data-path={f.path} title={f.path} onClick={() => void open(f.path)}>
                <Folder size={14} aria-hidden="true" /> <span className="chooser-name">{f.name}</span>
                {f.unreachable === true && <span className="muted chooser-mark">{t('shell.chooser.unreachable')}</span>}
              </button>
            </li>
          ))}
          {listing && listing.folders.length === 0 && <li className="muted chooser-note">{t('shell.chooser.empty')}</li>}
          {listing?.truncated && (
            <li className="muted chooser-note">{t('shell.chooser.truncated', { n: formatNumber(listing.folders.length, lang) })}</li>
          )}
          {!listing && busy && <li className="muted chooser-note"><Loader2 size={13} className="spin" aria-hidden="true" /> {t('shell.chooser.reading')}</li>}
        </ul>
        <div className="chooser-foot">
          <button type="button" className="btn ghost" data-action="chooser.cancel" onClick={() => finish(null)}>{t('shell.chooser.cancel')}</button>
          <button type="button" className="btn" data-action="chooser.choose" disabled={busy || typed.trim() === ''}
            onClick={() => void choose()}>
            {t('shell.chooser.choose')}
          </button>
        </div>
      </div>
    </div>
  );
}
