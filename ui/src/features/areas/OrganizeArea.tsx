// "Organize": what puts files in order, and the smart folders as cards.

import { useState } from 'react';
import { ArrowRight, ShieldCheck } from 'lucide-react';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import {
  CardsIllustration, DuplicatesIllustration, FolderIllustration, SynonymsIllustration, TagIllustration,
} from '../../illustrations';
import { DuplicatesDialog, isPlaceholder, SmartFolderEditor, SortSuggestionsDialog } from '../placeholders';
import { Card, RailCard, ToolTile, type Tone } from './blocks';
import { smartFolderName } from '../smart/smartText';
import { laterToast } from './later';

const TOOL_ICON = 42;
const CARD_ICON = 70;
const RAIL_ICON = 84;
const TONES: readonly Tone[] = ['lav', 'peach', 'mint'];

/** The smart-folder colour swatches; an unknown colour is drawn blue. */
export const SMART_COLOURS: Record<string, string> = {
  blue: '#3b6fd8', green: '#2e9e6a', orange: '#e08a1e', red: '#d4493f', purple: '#7b5cd6', gray: '#7c8591',
};

interface SmartItem {
  id: string;
  name?: string;
  color?: string;
  count?: number;
  newCount?: number;
  sort?: number;
}

const EMPTY_RULE = { words: [], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };

export function OrganizeArea() {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const [suggest, setSuggest] = useState(false);
  const [editor, setEditor] = useState<{ name: string; color: string; rule: unknown } | null>(null);
  const [dups, setDups] = useState(false);
  const { go } = appStore.getState();
  const smart = [...((Array.isArray(snap?.smart) ? snap.smart : []) as SmartItem[])].sort((a, b) => (a.sort ?? 0) - (b.sort ?? 0));
  const syn = (snap?.synonyms ?? {}) as { on?: boolean; groups?: unknown[] };
  const groups = syn.groups?.length ?? 0;
  const openSmart = (id?: string) => {
    if (id) go('files', { from: '新界面 · 整理 · 智能文件夹', smart: id });
  };
  return (
    <div className="npage" data-area-page="organize">
      <div className="nmaincol">
        <div className="ntools">
          {aiFeatures && !isPlaceholder(SortSuggestionsDialog) && (
            <ToolTile icon={<TagIllustration size={TOOL_ICON} color="#a28faf" />} name={t('v2.organize.suggest')}
              desc={t('v2.organize.suggestDesc')} onClick={() => setSuggest(true)} />
          )}
          {!isPlaceholder(SmartFolderEditor) && (
            <ToolTile icon={<FolderIllustration size={TOOL_ICON} />} name={t('v2.organize.newSmart')} desc={t('v2.organize.newSmartDesc')}
              onClick={() => setEditor({ name: '', color: 'blue', rule: EMPTY_RULE })} />
          )}
          {!isPlaceholder(DuplicatesDialog) && (
            <ToolTile icon={<DuplicatesIllustration size={TOOL_ICON} />} name={t('v2.organize.dup')} desc={t('v2.organize.dupDesc')}
              action="v2.tool.dup" onClick={() => setDups(true)} />
          )}
          <ToolTile icon={<CardsIllustration size={TOOL_ICON} />} name={t('v2.organize.cards')} desc={t('v2.organize.cardsDesc')}
            later="V2.0" onClick={laterToast} />
          <ToolTile icon={<SynonymsIllustration size={TOOL_ICON} />} name={t('v2.organize.syn')}
            desc={t('v2.organize.synDesc', { count: groups })}
            onClick={() => go('settings', { from: '新界面 · 整理 · 同义词表', sec: 'syn' })} />
        </div>

        <h2 className="nh2">
          {t('v2.organize.smartTitle')} <small>{t('v2.organize.smartSub')}</small>
        </h2>
        {smart.length === 0 ? (
          <div className="nempty">{t('v2.organize.smartEmpty')}</div>
        ) : (
          <div className="ncards">
            {smart.map((f, i) => (
              <Card key={f.id} tone={TONES[i % TONES.length]}
                icon={<TagIllustration size={CARD_ICON} color={SMART_COLOURS[f.color ?? ''] ?? SMART_COLOURS.blue} />}
                title={smartFolderName(f.name)}
                sub={(f.newCount ?? 0) > 0 ? t('v2.organize.smartNew', { count: f.newCount, n: formatNumber(f.newCount ?? 0, lang) }) : t('v2.organize.smartNoNew')}
                count={f.count ?? 0} onClick={() => openSmart(f.id)} />
            ))}
          </div>
        )}

        <h2 className="nh2">{t('v2.organize.flowTitle')}</h2>
        <div className="nflow">
          {[1, 2, 3].map((n) => (
            <div key={n} className="nflow-step">
              <span className="nflow-n">{n}</span>
              <span>
                <b>{t(`v2.organize.flow${n}`)}</b>
                <span className="nflow-sub">{t(`v2.organize.flow${n}Sub`)}</span>
              </span>
              {n < 3 && <ArrowRight size={16} className="nflow-arrow" aria-hidden="true" />}
            </div>
          ))}
        </div>
      </div>

      <aside className="nrail">
        <RailCard icon={<SynonymsIllustration size={RAIL_ICON} />} title={t('v2.organize.syn')}
          sub={syn.on ? t('v2.rail.synOn', { count: groups }) : t('v2.rail.synOff')}
          onClick={() => go('settings', { from: '新界面 · 右栏 · 同义词表', sec: 'syn' })} />
        <div className="nsafe">
          <ShieldCheck size={18} aria-hidden="true" />
          <span>
            <b>{t('v2.rail.safeTitle')}</b>
            <span>{t('v2.rail.safeSub')}</span>
          </span>
        </div>
      </aside>

      {suggest && <SortSuggestionsDialog onClose={(id) => { setSuggest(false); openSmart(id); }} />}
      {editor && <SmartFolderEditor initial={editor} onClose={(id) => { setEditor(null); openSmart(id); }} />}
      {dups && <DuplicatesDialog onClose={() => setDups(false)} />}
    </div>
  );
}
