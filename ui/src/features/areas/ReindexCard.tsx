// The keyword-index rebuild card of the admin area: the index parameters, and a
// confirmed rebuild that is sent once and stays busy while its task lives.

import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { errorText } from '../../bridge/errorText';
import { appStore, useApp } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { formatNumber } from '../../i18n/format';
import { getSearchParams, rebuildKeywords } from '../../helpers/commands';
import { snapTasks } from '../../helpers/labels';
import { ActionButton } from '../../actions/ActionButton';

const LIVE = new Set(['queued', 'running', 'paused']);

type Params = { state: 'loading' } | { state: 'failed'; err: string } | { state: 'ok'; chunk: number; overlap: number };

export function ReindexCard() {
  const { t } = useTexts();
  const advanced = useApp((s) => s.mode === 'advanced');
  const taskLive = useApp((s) => snapTasks(s.snap).some((x) => x.kind === 'reindex' && LIVE.has(x.status ?? '')));
  const [sending, setSending] = useState(false);
  const [asking, setAsking] = useState(false);
  const askBox = useLayer(() => setAsking(false), undefined, asking);
  const [params, setParams] = useState<Params>({ state: 'loading' });
  const busy = sending || taskLive;

  useEffect(() => {
    if (!advanced) return;
    let gone = false;
    setParams({ state: 'loading' });
    getSearchParams().then(
      (p) => !gone && setParams({ state: 'ok', chunk: p.chunkChars, overlap: p.overlapChars }),
      (e) => !gone && setParams({ state: 'failed', err: errorText(e) }),
    );
    return () => {
      gone = true;
    };
  }, [advanced]);

  if (!advanced) return null;

  const confirm = async () => {
    setAsking(false);
    if (busy) return;
    setSending(true);
    const { toast } = appStore.getState();
    try {
      await rebuildKeywords();
      toast('info', t('adv.reindex.queued'));
    } catch (e) {
      toast('warn', errorText(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <section className="nreindex" aria-label={t('adv.reindex.title')}>
      <h3>{t('adv.reindex.title')}</h3>
      <p>{t('adv.reindex.desc')}</p>
      <h4>{t('adv.params.title')}</h4>
      <div className="nparams">
        {params.state === 'loading' && t('adv.params.loading')}
        {params.state === 'failed' && t('adv.reindex.loadFailed', { err: params.err })}
        {params.state === 'ok' && (
          <>
            <div>{t('adv.params.chunk', { n: formatNumber(params.chunk) })}</div>
            <div>{t('adv.params.overlap', { n: formatNumber(params.overlap) })}</div>
          </>
        )}
      </div>
      <p className="nnote">{t('adv.params.note')}</p>
      <ActionButton id="adv.reindex.start" className="nbtn primary" disabled={busy} onClick={() => !busy && setAsking(true)}>
        {t('adv.reindex.start')}
      </ActionButton>
      {busy && <span className="nbusy" role="status">{t('adv.reindex.busy')}</span>}
      {asking && (
        <div className="modal-bg" onClick={(e) => e.target === e.currentTarget && setAsking(false)}>
          <div ref={askBox} className="modal" role="alertdialog" aria-modal="true" aria-label={t('adv.reindex.askTitle')}>
            <div className="mh">
              <h3>{t('adv.reindex.askTitle')}</h3>
              <button type="button" aria-label={t('adv.reindex.askClose')} data-action="v2.reindex.close" onClick={() => setAsking(false)}>
                <X size={16} />
              </button>
            </div>
            <p className="mbody">{t('adv.reindex.askBody')}</p>
            <div className="mfoot">
              <button type="button" className="nbtn" data-action="v2.reindex.cancel" onClick={() => setAsking(false)}>
                {t('common.cancel')}
              </button>
              <button type="button" className="nbtn primary" data-action="v2.reindex.ok" onClick={() => void confirm()}>
                {t('adv.reindex.askOk')}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
