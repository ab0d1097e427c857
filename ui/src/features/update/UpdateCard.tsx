// The update offer card at the upper right: one automatic check per page life,
// 8 s after the application is past first run; nothing downloads until the user
// asks, and the program is replaced only after "install", when the window closes.

import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, CheckCircle2, Download, Loader2, X } from 'lucide-react';
import { useTexts } from '../../i18n/useTexts';
import {
  AUTO_CHECK_DELAY, UPDATE_OFFER_EVENT, downloadUpdate, installUpdate, offerMb, offerNotes, scheduleAutoCheck, skipUpdate,
  takeOffer, type CardState, type Offer,
} from './client';

export function UpdateCard({ enabled, delay = AUTO_CHECK_DELAY }: { enabled: boolean; delay?: number }) {
  const { t, lang } = useTexts();
  const [state, setState] = useState<CardState>({ name: 'idle' });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (!enabled) return;
    return scheduleAutoCheck((offer) => setState((s) => (s.name === 'idle' ? { name: 'offer', offer } : s)), delay);
  }, [enabled, delay]);

  useEffect(() => {
    if (!enabled) return;
    const on = (e: Event) => {
      const offer = (e as CustomEvent<Offer>).detail;
      if (offer && typeof offer.version === 'string') setState((s) => takeOffer(s, offer));
    };
    globalThis.addEventListener(UPDATE_OFFER_EVENT, on);
    return () => globalThis.removeEventListener(UPDATE_OFFER_EVENT, on);
  }, [enabled]);

  if (!enabled || state.name === 'idle') return null;
  const { offer } = state;
  const mb = offerMb(offer);
  const title = t('update.title', { v: offer.version });
  const idle = () => setState({ name: 'idle' });
  const download = async () => {
    setState({ name: 'down', offer });
    const err = await downloadUpdate();
    if (live.current) setState(err === undefined ? { name: 'ready', offer } : { name: 'fail', offer, error: err });
  };
  const install = async () => {
    const err = await installUpdate(offer.version);
    if (err !== undefined && live.current) setState({ name: 'fail', offer, error: err });
  };
  const notes = offerNotes(offer, lang);
  const Icon = state.name === 'fail' ? AlertTriangle : state.name === 'ready' ? CheckCircle2 : Download;
  return (
    <div className="updcard" role="dialog" aria-label={title} data-state={state.name}>
      <div className="update-head">
        <Icon size={18} aria-hidden="true" />
        <h3>{title}</h3>
        {state.name !== 'down' && (
          <button type="button" className="update-x" aria-label={t('update.close')} data-action="update.close" onClick={idle}>
            <X size={15} />
          </button>
        )}
      </div>
      {state.name === 'offer' && (
        <>
          {notes !== '' && <p className="update-notes">{notes}</p>}
          <p>{t('update.offer', { mb })}</p>
          <div className="update-btns">
            <button type="button" className="nbtn primary" data-action="update.download" onClick={() => void download()}>
              {t('update.download')}
            </button>
            <button type="button" className="nbtn" data-action="update.later"
              onClick={() => {
                void skipUpdate(offer.version);
                idle();
              }}>
              {t('update.later')}
            </button>
          </div>
        </>
      )}
      {state.name === 'down' && (
        <p className="update-busy">
          <Loader2 size={15} className="updspin" aria-hidden="true" /> {t('update.downloading', { mb })}
        </p>
      )}
      {state.name === 'ready' && (
        <>
          <p>{t('update.ready')}</p>
          <div className="update-btns">
            <button type="button" className="nbtn primary" data-action="update.install" onClick={() => void install()}>
              {t('update.install')}
            </button>
            <button type="button" className="nbtn" data-action="update.not_now" onClick={idle}>
              {t('update.notNow')}
            </button>
          </div>
        </>
      )}
      {state.name === 'fail' && (
        <>
          <p className="update-err">{state.error}</p>
          <div className="update-btns">
            <button type="button" className="nbtn" data-action="update.ok" onClick={idle}>
              {t('update.ok')}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
