// "Smart Search": one query box over the keyword index (and, with the AI
// features on and the engine ready, the meaning index), the hits with their
// matching sentence and location, a preview of the selected hit, the query kept
// as a smart folder, and an answer from the configured LLM service drawn from
// the passages found. All state is the page's own and goes when it unmounts.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Mail, Search, Sparkles, X } from 'lucide-react';
import { ActionButton, AdvTag } from '../../actions/ActionButton';
import { actionTooltip } from '../../actions/tooltip';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { askLlm, callResult, openFileAt, runCommand, runSearch, type SearchResult } from '../../helpers/commands';
import { useFitInView } from '../../helpers/fitInView';
import { markArrival, usePerfMark } from '../../helpers/perfMark';
import { extColours, labelText, pageLabel, pageLabelCapitalised } from '../../helpers/labels';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { mailHitName, mailHitSnippet, translateMailText } from '../mail/mailTexts';
import { isPlaceholder, SmartFolderEditor } from '../placeholders';
import { Highlighted } from './Highlighted';
import { currentLayout } from '../../shell/layout';
import { SearchPreview } from './SearchPreview';
import {
  contextQuery, foundKey, keepUnchanged, readHit, similarWords, smartInit, viaColour, type SearchHit,
} from './searchLogic';
import './search.css';
import { WrappingName } from '../../helpers/nameBreaks';

type Mode = 'keyword' | 'semantic';
interface Shown { q: string; mode: string; hits: SearchHit[]; ms: number; expanded: string[]; synUsed: string[] }
interface Source { n: number; fileId: string; name: string; page: number; path?: string }
interface Answer { q: string; busy?: boolean; error?: string; data?: { answer: string; provider: string; model: string; sentChars: number; sources: Source[] } }

const FROM = '智能搜索';

function shown(r: SearchResult, prev: readonly SearchHit[]): Shown {
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((w): w is string => typeof w === 'string') : []);
  return {
    q: typeof r.q === 'string' ? r.q : '',
    mode: r.mode === 'semantic' ? 'semantic' : 'keyword',
    hits: keepUnchanged(prev, (Array.isArray(r.hits) ? r.hits : []).map(readHit).filter((h): h is SearchHit => h !== null)),
    ms: typeof r.ms === 'number' ? r.ms : 0,
    expanded: list(r.expanded),
    synUsed: list(r.synUsed),
  };
}

const llmName = (provider: unknown) => (provider === 'deepseek' ? 'DeepSeek' : 'ChatGPT');

export function SearchPage() {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const ctx = useApp((s) => s.ctx);
  const advanced = useApp((s) => s.mode === 'advanced');
  const [input, setInput] = useState('');
  const [mode, setMode] = useState<Mode>('keyword');
  const [result, setResult] = useState<Shown | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [editor, setEditor] = useState<ReturnType<typeof smartInit> | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const side = useRef<HTMLDivElement>(null);
  const seq = useRef(0);
  const shownHits = useRef<readonly SearchHit[]>([]);
  usePerfMark('search.query', result);

  const engineReady = (snap?.engine as { status?: string } | undefined)?.status === 'ready';
  const provider = (snap?.llm as { provider?: string } | undefined)?.provider;

  const search = useCallback(async (q: string, m: Mode) => {
    const mine = ++seq.current;
    const r = await runSearch(q, m);
    const arrived = globalThis.performance?.now() ?? Date.now();
    if (mine !== seq.current) return;
    const s = shown(r, shownHits.current);
    shownHits.current = s.hits;
    markArrival(s, arrived);
    setResult(s);
    setSelected(s.hits[0]?.fileId ?? null);
    setAnswer(null);
  }, []);

  useEffect(() => {
    void callResult('engine.warm'); // a failed warm-up only leaves the engine cold
    return () => { seq.current += 1; };
  }, []);
  // The query box takes the keys whenever the page is opened, also by Ctrl+K on the page itself.
  const ready = Boolean(snap);
  useEffect(() => inputRef.current?.focus(), [ctx, ready]);
  useEffect(() => {
    const q = contextQuery(ctx?.detail);
    if (q === null) return;
    setInput(q);
    void search(q, mode);
    // the mode of the moment applies; a mode change alone does not re-run a context query
  }, [ctx, search]);

  const ask = useCallback(async () => {
    const s = appStore.getState().snap;
    if (!s) return;
    if ((s.llm as { provider?: string } | undefined)?.provider === 'none') {
      appStore.getState().toast('info', t('search.toast.noLlm'));
      return;
    }
    const q = (result ? result.q : input).trim();
    if (q === '') {
      appStore.getState().toast('info', t('search.toast.noQuestion'));
      return;
    }
    setAnswer({ q, busy: true });
    const r = await askLlm(q);
    setAnswer((cur) => (cur?.q === q ? (r.ok ? { q, data: r.data as Answer['data'] } : { q, error: r.msg }) : cur));
  }, [result, input, t]);

  const words = useMemo(() => rowWords(t, lang), [t, lang]);
  // Opening a hit: its preview's button, or a double click on its row.
  const launch = useCallback(async (h: SearchHit) => {
    if (h.mail) return; // a mail hit opens through its own preview
    if (h.offline) appStore.getState().toast('warn', t('search.toast.offlineOpen'));
    else await openFileAt(h.fileId, h.name, h.via === 'name' ? 0 : h.page);
  }, [t]);
  const fs = (snap?.fileSummary ?? {}) as { keyword?: number; semantic?: number };
  const indexed = (fs.keyword ?? 0) + (fs.semantic ?? 0);
  // a number format is costly to make, and the page draws again on every snapshot
  const indexedText = useMemo(() => formatNumber(indexed, lang), [indexed, lang]);
  const hits = result?.hits ?? [];
  const sel = useMemo(() => hits.find((h) => h.fileId === selected) ?? null, [hits, selected]);
  useFitInView(side, snap ? result : null);
  if (!snap) return null;

  const examples = t('search.examples').split('|');
  const anyMail = hits.some((h) => h.mail);
  const similar = result ? similarWords(result.expanded, input) : [];
  const sep = t('common.listSep');

  const pickMode = (m: Mode) => {
    setMode(m);
    if (input !== '') void search(input, m);
  };
  const handlers = {
    onClose: () => setSelected(null),
    onOpen: launch,
    onReveal: async (h: SearchHit) => {
      if (h.offline) appStore.getState().toast('warn', t('search.toast.offlineReveal'));
      else await runCommand('files.reveal', { id: h.fileId });
    },
    onInFiles: (h: SearchHit) => appStore.getState().go('files', { from: FROM, detail: `选中《${h.name}》`, fileId: h.fileId }),
    onAsk: () => void ask(),
  };

  return (
    <div className="page searchp">
      <div className="page-head">
        <div>
          <h1>{t('search.title')}</h1>
          <p className="muted">{t('search.sub', { count: indexed, n: indexedText })}</p>
        </div>
      </div>
      <form className="sbox" onSubmit={(e) => { e.preventDefault(); void search(input, mode); }}>
        <Search size={16} aria-hidden="true" />
        <input ref={inputRef} className="sinput" value={input} placeholder={t('search.placeholder')} aria-label={t('search.placeholder')}
          onChange={(e) => setInput(e.target.value)} />
        {aiFeatures ? (
          <span className="seg" data-action="search.mode">
            <button type="button" className={mode === 'keyword' ? 'sg on' : 'sg'} onClick={() => pickMode('keyword')}>{t('search.mode.keyword')}</button>
            <button type="button" className={mode === 'semantic' ? 'sg on' : 'sg'} disabled={!engineReady} onClick={() => pickMode('semantic')}>
              <Sparkles size={12} aria-hidden="true" /> {t('search.mode.semantic')}
            </button>
          </span>
        ) : (
          <span className="seg" data-action="search.mode">
            <button type="button" className="sg on" onClick={() => pickMode('keyword')}>{t('search.mode.keyword')}</button>
          </span>
        )}
        <ActionButton id="search.input" className="btn sm" onClick={() => void search(input, mode)}>{t('search.go')}</ActionButton>
      </form>
      <div className="sexamples small">
        <span className="muted">{t('search.try')}</span>
        {examples.map((x) => (
          <ActionButton key={x} id="search.example" className="chip" onClick={() => { setInput(x); void search(x, mode); }}>{x}</ActionButton>
        ))}
        {aiFeatures && !engineReady && <span className="muted">{t(currentLayout() === 'classic' ? 'search.needEngine' : 'search.needEngineSettings')}</span>}
      </div>
      {aiFeatures && answer && <AnswerCard answer={answer} provider={provider} onClose={() => setAnswer(null)} onPick={setSelected} />}
      {!result && (
        <div className="card shint">
          <b>{t('search.hint.title')}</b>
          <p className="muted">{t('search.hint.body')}</p>
        </div>
      )}
      {result && (
        <>
          <div className="shead">
            <b className="shead-n">{t(foundKey(hits), { count: hits.length, n: hits.length })}</b>
            <span className="muted small">{t(result.mode === 'semantic' ? 'search.resMode.semantic' : 'search.resMode.keyword')}</span>
            {result.synUsed.length > 0 && <span className="small ssyn">{t('search.synUsed', { list: result.synUsed.slice(0, 4).join(sep) })}</span>}
            {advanced && (
              <span className="small muted">
                <AdvTag /> {t('search.adv.ms', { ms: result.ms })}
                {similar.length > 0 && <>{' · '}{t('search.adv.expanded', { list: similar.join(sep) })}</>}
              </span>
            )}
            <span className="s-grow" />
            {result.q !== '' && !isPlaceholder(SmartFolderEditor) && (
              <ActionButton id="search.save_smart" className="btn ghost sm" onClick={() => setEditor(smartInit(result.q))}>{t('search.saveSmart')}</ActionButton>
            )}
            {aiFeatures && hits.length > 0 && !anyMail && (
              <ActionButton id="search.ai" className="btn ai sm" onClick={() => void ask()}>
                <Sparkles size={12} aria-hidden="true" /> {t('search.ai.title')}
              </ActionButton>
            )}
          </div>
          {hits.length === 0 ? (
            <p className="snone">
              {t('search.none')}
              {aiFeatures && mode === 'keyword' && engineReady ? t('search.noneTrySemantic') : t('search.noneTryOther')}
            </p>
          ) : (
            <div className="scols">
              <div className="shits">
                {/* rows hold no state, so a row keeps its place and a new result only changes what it shows */}
                {hits.map((h, n) => (
                  <HitRow key={n} hit={h} on={h.fileId === selected} advanced={advanced} words={words} onPick={setSelected} onLaunch={launch} />
                ))}
              </div>
              <div className="sside" ref={side}>
                {sel ? <SearchPreview hit={sel} advanced={advanced} {...handlers} /> : <div className="card spv-empty muted">{t('search.pvEmpty')}</div>}
              </div>
            </div>
          )}
        </>
      )}
      {editor && (
        <SmartFolderEditor initial={editor} onClose={(id) => {
          setEditor(null);
          if (id) appStore.getState().go('files', { from: FROM, smart: id });
        }} />
      )}
    </div>
  );
}

/** What every row says alike, looked up once per language rather than once per row. */
interface RowWords {
  t: (key: string, args?: Record<string, unknown>) => string;
  lang: string;
  tip: string;
  badge: (via: string) => string;
  via: (via: string) => string;
  offline: string;
  noPath: string;
  /** "Page 2", "Sheet 2"… of a file name and page, or empty where none applies. */
  place: (name: string, page: number) => string;
}

function rowWords(t: RowWords['t'], lang: string): RowWords {
  const once = (make: (k: string) => string) => {
    const seen = new Map<string, string>();
    return (k: string) => {
      let v = seen.get(k);
      if (v === undefined) seen.set(k, (v = make(k)));
      return v;
    };
  };
  // a page label depends only on the extension and the page: "x.pdf" stands for every PDF
  const place = once((k) => {
    const cut = k.indexOf('\n');
    const name = k.slice(cut + 1);
    const page = Number(k.slice(0, cut));
    return pageLabel(name, page) ? pageLabelCapitalised(t, name, page) : '';
  });
  return {
    t, lang,
    tip: actionTooltip('search.result', lang),
    badge: once((via) => t(`search.badge.${via}`)),
    via: once((via) => t(`search.via.${via}`)),
    offline: t('search.offline'),
    noPath: t('search.mail.noPath'),
    place: (name, page) => place(`${page}\nx${name.slice(Math.max(0, name.lastIndexOf('.'))).toLowerCase()}`),
  };
}

interface RowProps {
  hit: SearchHit;
  on: boolean;
  advanced: boolean;
  words: RowWords;
  onPick: (fileId: string) => void;
  onLaunch: (hit: SearchHit) => void;
}

const HitRow = memo(function HitRow({ hit, on, advanced, words, onPick, onLaunch }: RowProps) {
  const { t, lang } = words;
  const colour = viaColour(hit.via);
  const dot = hit.name.lastIndexOf('.');
  const ext = dot >= 0 ? hit.name.slice(dot + 1) : '';
  const place = !hit.mail && hit.page > 0 && hit.via !== 'name' ? words.place(hit.name, hit.page) : '';
  return (
    <button type="button" className={on ? 'act shit on' : 'act shit'} data-action="search.result" title={words.tip} onClick={() => onPick(hit.fileId)}
      onDoubleClick={() => onLaunch(hit)} data-file-id={hit.fileId}>
      <span className="shit-top">
        {hit.mail ? (
          <span className="extb" style={{ background: 'var(--c-primary)' }}><Mail size={12} aria-hidden="true" /></span>
        ) : (
          <span className="extb" style={{ background: extColours[ext.toLowerCase()] ?? '#8a919c' }}>{ext.toUpperCase()}</span>
        )}
        <b className="shit-name">
          {hit.mail
            ? t(hit.mail.kind === 'body' ? 'search.mail.body' : 'search.mail.attach', { name: mailHitName(hit.name, lang) })
            : <WrappingName name={hit.name} />}
        </b>
        {place && <span className="small muted">{place}</span>}
        <span className="vbadge" style={{ color: colour, borderColor: colour }}>{words.badge(hit.via)}</span>
        {!hit.mail && hit.offline && <span className="pill off">{words.offline}</span>}
        {advanced && <span className="small sadv" style={{ color: colour }}>{words.via(hit.via)} {hit.score.toFixed(2)}</span>}
      </span>
      <span className="shit-snip"><Highlighted text={hit.mail ? mailHitSnippet(hit.snippet) : hit.snippet} name={hit.via === 'name'} /></span>
      <span className="small muted shit-path">{hit.mail ? words.noPath : <WrappingName name={hit.path} />}</span>
    </button>
  );
});

function AnswerCard({ answer, provider, onClose, onPick }: { answer: Answer; provider: unknown; onClose: () => void; onPick: (id: string) => void }) {
  const { t, lang } = useTexts();
  const d = answer.data;
  const sources = Array.isArray(d?.sources) ? d.sources : [];
  return (
    <div className="card sanswer" data-action="search.ai_answer">
      <div className="sanswer-h">
        <Sparkles size={14} aria-hidden="true" /> <b>{t('search.ai.title')}</b>
        <span className="muted small">{t('search.ai.question', { q: answer.q })}</span>
        <span className="s-grow" />
        <button type="button" onClick={onClose} aria-label={t('common.close')}><X size={14} aria-hidden="true" /></button>
      </div>
      {answer.busy && <p className="muted">{t('search.ai.busy', { llm: llmName(provider) })}</p>}
      {answer.error && <p className="bad" role="alert">{answer.error}</p>}
      {d && (
        <>
          <p className="sanswer-text">{String(d.answer ?? '')}</p>
          <div className="sanswer-src small">
            <span className="muted">{t('search.ai.sources')}</span>
            {sources.map((s) => {
              const name = s.path ? s.name : translateMailText(String(s.name ?? ''), 'resultName', t, lang);
              const where = s.page > 0 ? labelText(t, pageLabel(String(s.name ?? ''), s.page)) : '';
              return (
                <ActionButton key={`${s.n}:${s.fileId}`} id="search.ai_source" className="chip" onClick={() => onPick(s.fileId)}>
                  {`[${s.n}] ${name}${where ? ` ${where}` : ''}`}
                </ActionButton>
              );
            })}
          </div>
          <p className="muted small">
            {t('search.ai.foot', { count: sources.length, n: sources.length, chars: d.sentChars, llm: llmName(d.provider), model: d.model })}
          </p>
        </>
      )}
    </div>
  );
}
