// "Use": one question box that leads to search, the AI tools, and recent files.

import { useState } from 'react';
import { ArrowRight, Check, List } from 'lucide-react';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { recentByModified } from '../../helpers/labels';
import {
  CardsIllustration, CompareIllustration, EngineIllustration, FileIllustration, MagnifierIllustration, ReportIllustration,
} from '../../illustrations';
import { isPlaceholder, ReportDialog, SummaryDialog } from '../placeholders';
import { Card, FileTable, RailCard } from './blocks';
import { recentFiles, sourceNameOf } from './inbox';
import { laterToast } from './later';

const CARD_ICON = 66;
const RAIL_ICON = 84;
const RECENT_ROWS = 6;
const EXAMPLES = 3;

/** Where a question goes: the search screen, carrying the trimmed question when there is one. */
export function askContext(question: string): { from: string; detail?: string } {
  const q = question.trim();
  return q === '' ? { from: '新界面 · 使用 · 提问框' } : { from: '新界面 · 使用 · 提问框', detail: `搜索词「${q}」` };
}

/** "Connected" only after a connection test passed; a failed test says so. */
function llmStateKey(test: string | undefined): string {
  if (test === 'ok') return 'v2.rail.llmOn';
  if (test === 'error') return 'v2.rail.llmFailed';
  return 'v2.rail.llmSetUp';
}

export function UseArea() {
  const { t } = useTexts();
  const snap = useApp((s) => s.snap);
  const [question, setQuestion] = useState('');
  const [tool, setTool] = useState<'sum' | 'rep' | null>(null);
  const { go } = appStore.getState();
  const ready = (snap?.engine as { status?: string } | undefined)?.status === 'ready';
  const llm = (snap?.llm ?? {}) as { provider?: string; test?: string };
  const provider = llm.provider ?? 'none';
  const llmOn = aiFeatures && provider !== 'none';
  const synOn = (snap?.synonyms as { on?: boolean } | undefined)?.on === true;
  const ask = (q: string) => go('search', askContext(q));
  const examples = ready
    ? [t('v2.use.ex1'), t('v2.use.ex2'), t('v2.use.ex3')]
    : t('search.examples').split('|').slice(0, EXAMPLES);
  const providerName = t(`settings.llm.prov.${provider}.name`);
  const toLlm = (from: string) => go('settings', { from, sec: 'llm' });
  return (
    <div className="npage" data-area-page="use">
      <div className="nmaincol">
        <div className="nask">
          <MagnifierIllustration size={48} />
          <input type="text" value={question} placeholder={t('v2.use.placeholder')} aria-label={t('v2.use.placeholder')}
            data-action="v2.ask_input" onChange={(e) => setQuestion(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') ask(question);
            }} />
          <button type="button" className="nbtn primary" data-action="v2.ask" onClick={() => ask(question)}>
            {t('v2.use.go')}
          </button>
        </div>
        <div className="nchips">
          {examples.map((ex) => (
            <button key={ex} type="button" className="chip" data-action="v2.example"
              onClick={() => {
                setQuestion(ex);
                ask(ex);
              }}>
              {ex}
            </button>
          ))}
        </div>

        <div className="ncards">
          {aiFeatures && (
            <Card tone="lav" icon={<EngineIllustration size={CARD_ICON} />} title={t('v2.use.answer')}
              sub={provider === 'none' ? t('v2.use.answerOff') : t('v2.use.answerOn', { name: providerName })}
              onClick={() => (provider === 'none' ? toLlm('新界面 · 使用 · AI 总结回答') : ask(question))} />
          )}
          {llmOn && !isPlaceholder(SummaryDialog) && (
            <Card tone="mint" icon={<FileIllustration size={CARD_ICON} />} title={t('tools.sum.title')} sub={t('tools.sum.desc')}
              action="v2.card.summary" onClick={() => setTool('sum')} />
          )}
          {llmOn && !isPlaceholder(ReportDialog) && (
            <Card tone="peach" icon={<ReportIllustration size={CARD_ICON} />} title={t('v2.use.report')} sub={t('tools.rep.desc')}
              action="v2.card.report" onClick={() => setTool('rep')} />
          )}
          <Card tone="gray" icon={<CardsIllustration size={CARD_ICON} />} title={t('v2.use.cards')} sub="V2.0" onClick={laterToast} />
          {!llmOn && (
            <Card tone="gray" icon={<CompareIllustration size={CARD_ICON} />} title={t('v2.use.compare')} sub="V2.0" onClick={laterToast} />
          )}
        </div>

        <h2 className="nh2">
          {t('v2.use.recentTitle')} <small>{t('v2.use.recentSub')}</small>
        </h2>
        <FileTable rows={recentByModified(recentFiles(snap), RECENT_ROWS)} empty={t('v2.use.recentEmpty')}
          columns={['name', 'from', 'time', 'size']} sourceName={(id) => sourceNameOf(snap, id)} />
      </div>

      <aside className="nrail">
        <div className="nrailbox">
          <div className="nrail-title static">
            <List size={16} aria-hidden="true" /> {t('v2.rail.howTitle')}
          </div>
          <ul className="nhow">
            <li className="on"><Check size={13} aria-hidden="true" />{t('v2.rail.howKw')}</li>
            <li className={synOn ? 'on' : undefined}><Check size={13} aria-hidden="true" />{t('v2.rail.howSyn')}</li>
            {aiFeatures && (
              <li className={ready ? 'on' : undefined}>
                <Check size={13} aria-hidden="true" />
                {t(ready ? 'v2.rail.howSem' : 'v2.rail.howSemOff')}
              </li>
            )}
          </ul>
          <div className="nrail-sub">{t('v2.rail.howSub')}</div>
        </div>
        {aiFeatures && (
          <RailCard icon={<MagnifierIllustration size={RAIL_ICON} />} title={t('v2.rail.llm')}
            sub={provider === 'none' ? t('v2.rail.llmOff') : t(llmStateKey(llm.test), { name: providerName })}
            onClick={() => toLlm('新界面 · 右栏 · 大模型')}>
            <button type="button" className="nlink" data-action="v2.rail" onClick={() => toLlm('新界面 · 右栏 · 大模型')}>
              {t('v2.rail.llmSet')} <ArrowRight size={13} aria-hidden="true" />
            </button>
          </RailCard>
        )}
      </aside>

      {tool === 'sum' && <SummaryDialog onClose={() => setTool(null)} />}
      {tool === 'rep' && <ReportDialog onClose={() => setTool(null)} />}
    </div>
  );
}
