// The detail of one checked message. Nothing here changes the mailbox: the
// only ways out are a Gmail search for the original and an old saved folder.

import { Check, FolderOpen, Mail, Paperclip, X } from 'lucide-react';
import { BusyActionButton } from '../../actions/ActionButton';
import { formatDateTime } from '../../i18n/format';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { appStore } from '../../store/appStore';
import { attachmentSize, mailLevel, translateMailText } from './mailTexts';
import { revealSaved, type MailItemView } from './mailState';
import { FindOriginalButton, LevelPill } from './pieces';
import { WrappingName } from '../../helpers/nameBreaks';

export function MailDetailDialog({ item, onClose }: { item: MailItemView; onClose: () => void }) {
  const { t, lang } = useTexts();
  const box = useLayer(onClose);
  const reveal = async (path: string) => {
    const r = await revealSaved(path);
    if (!r.ok) appStore.getState().toast('warn', r.msg);
  };
  const reasons = item.reasons.map((r) => translateMailText(r, 'reason', t, lang)).join(t('mail.detail.reasonSep'));
  return (
    <div className="modal-bg" onClick={onClose}>
      <div ref={box} className="modal maildlg" role="dialog" aria-modal="true" aria-label={translateMailText(item.subject, 'subject', t, lang)}
        onClick={(e) => e.stopPropagation()}>
        <div className="mh titled">
          <span className="title"><Mail size={16} aria-hidden="true" />{translateMailText(item.subject, 'subject', t, lang)}</span>
          <button type="button" onClick={onClose} aria-label={t('mail.detail.close')}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mbody">
          <div className="mfacts">
            <div>{t('mail.detail.from')} <b>{`${item.fromName} <${item.from}>`}</b></div>
            <div>{t('mail.detail.to')} <b>{item.to}</b></div>
            <div>{t('mail.detail.time')} <b>{formatDateTime(item.at, lang.startsWith('en') ? 'en' : 'zh-CN')}</b></div>
            {item.forwarded && <div>{t('mail.detail.fwd')} <b>{t('mail.detail.fwdFrom', { via: item.via ?? '' })}</b></div>}
          </div>
          <div className="mbox">
            <LevelPill level={item.level} /> <b>{t('mail.detail.level', { level: t(mailLevel(item.level).key) })}</b>
            <div className="mute">{t('mail.detail.why', { reasons })}</div>
          </div>
          <div className="mbox">
            <Check size={14} className="good" aria-hidden="true" /> <b>{t('mail.detail.localSummary')}</b>{' '}
            <span className="mute">{t('mail.detail.localNote')}</span>
            <div className="msummary">{translateMailText(item.summary, 'summary', t, lang)}</div>
          </div>
          {item.attachments.length > 0 && (
            <div className="matts">
              {item.attachments.map((a, n) => (
                <span key={n} className="chip">
                  <Paperclip size={12} aria-hidden="true" /> <WrappingName name={a.name} /> <span className="mute">{attachmentSize(a.kb)}</span>
                </span>
              ))}
            </div>
          )}
          {item.originalAvailable && (
            <div style={{ marginTop: 12 }}>
              <FindOriginalButton target={{ accountId: item.accountId, messageKey: item.id }} />
            </div>
          )}
        </div>
        <div className="mfoot">
          {item.savedPath ? (
            <>
              <span>
                <Check size={14} className="good" aria-hidden="true" /> {t('mail.detail.oldCopy')}
                <br />
                <span className="mpath"><WrappingName name={item.savedPath} /></span>
              </span>
              <BusyActionButton id="mail.reveal" className="btn sm" onRun={() => reveal(item.savedPath!)}>
                <FolderOpen size={14} aria-hidden="true" /> {t('mail.detail.openCopy')}
              </BusyActionButton>
            </>
          ) : (
            <span className="mute">{t('mail.detail.noCopy')}</span>
          )}
        </div>
      </div>
    </div>
  );
}
