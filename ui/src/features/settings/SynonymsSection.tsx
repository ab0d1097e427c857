// Settings → synonyms: the groups keyword search also tries, built-in and the
// user's own, with the switch, "restore defaults", adding and deleting. Every
// change is a command; the table follows the next snapshot.

import { useState } from 'react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { runCommand } from '../../helpers/commands';
import { useApp } from '../../store/appStore';
import { SCENE_SLUGS, sceneOrder, splitSynonymWords, synonymRows, type SynonymGroup } from './settingsLogic';

type T = (key: string, args?: Record<string, unknown>) => string;

export function sceneLabel(scene: string, t: T): string {
  const slug = SCENE_SLUGS[scene];
  return slug ? t(`settings.syn.scene.${slug}`) : scene;
}

function readGroups(v: unknown): SynonymGroup[] {
  return (Array.isArray(v) ? v : []).filter((g): g is SynonymGroup => typeof (g as SynonymGroup)?.id === 'string')
    .map((g) => ({ ...g, scene: String(g.scene ?? ''), words: Array.isArray(g.words) ? g.words.map(String) : [], builtin: g.builtin === true }));
}

export function SynonymsSection() {
  const { t } = useTexts();
  const syn = useApp((s) => s.snap?.synonyms) as { on?: boolean; groups?: unknown } | undefined;
  const [input, setInput] = useState('');
  const [find, setFind] = useState('');
  const [scene, setScene] = useState('');
  const on = syn?.on !== false;
  const groups = readGroups(syn?.groups);
  const rows = synonymRows(groups, scene, find);
  const mine = groups.filter((g) => !g.builtin).length;
  const add = () => {
    const words = splitSynonymWords(input);
    setInput('');
    // an input without words would only earn a misleading "invalid search words" error
    if (words.length > 0) void runCommand('syn.add', { words });
  };
  return (
    <>
      <section className="card set-card">
        <h3>{t('settings.syn.introTitle')}</h3>
        <p className="muted small">{t('settings.syn.introBody')}</p>
        <div className="set-btns">
          <ActionButton id="syn.toggle" className={on ? 'btn sm' : 'btn ghost sm'} onClick={() => void runCommand('syn.toggle', { on: !on })}>
            {t(on ? 'settings.syn.onDefault' : 'settings.syn.off')}
          </ActionButton>
          <ActionButton id="syn.reset" className="btn ghost sm" onClick={() => void runCommand('syn.reset')}>{t('settings.syn.reset')}</ActionButton>
        </div>
      </section>
      <section className="card set-card">
        <form className="set-row" onSubmit={(e) => { e.preventDefault(); add(); }}>
          <input className="set-input set-grow syn-add" value={input} placeholder={t('settings.syn.addPlaceholder')} aria-label={t('settings.syn.addPlaceholder')}
            onChange={(e) => setInput(e.target.value)} />
          <ActionButton id="syn.add" className="btn sm" onClick={add}>{t('settings.syn.add')}</ActionButton>
        </form>
      </section>
      <section className="card set-card">
        <div className="set-row syn-bar">
          <span className="small syn-count">{t('settings.syn.count', { count: groups.length, builtin: groups.length - mine, mine })}</span>
          <span className="set-grow" />
          <input className="set-input" value={find} placeholder={t('settings.syn.findPlaceholder')} aria-label={t('settings.syn.findPlaceholder')}
            onChange={(e) => setFind(e.target.value)} />
          <select className="set-input" value={scene} onChange={(e) => setScene(e.target.value)} aria-label={t('settings.syn.colScene')}>
            <option value="">{t('settings.syn.allScenes')}</option>
            {sceneOrder(groups).map((s) => <option key={s} value={s}>{sceneLabel(s, t)}</option>)}
          </select>
        </div>
        <div className="set-table" role="region" aria-label={t('settings.syn.tableLabel')} tabIndex={0}>
          <table>
            <thead><tr><th>{t('settings.syn.colScene')}</th><th>{t('settings.syn.colWords')}</th><th /></tr></thead>
            <tbody style={on ? undefined : { opacity: 0.5 }}>
              {rows.length === 0 && <tr><td colSpan={3} className="muted">{t('settings.syn.notFound', { kw: find.trim() })}</td></tr>}
              {rows.map((g) => (
                <tr key={g.id} data-syn-id={g.id}>
                  <td>{g.builtin ? sceneLabel(g.scene, t) : <b>{sceneLabel(g.scene, t)}</b>}</td>
                  <td className="syn-words">{g.words.join(' = ')}</td>
                  <td><ActionButton id="syn.remove" className="btn ghost sm" onClick={() => void runCommand('syn.remove', { id: g.id })}>{t('common.delete')}</ActionButton></td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </section>
    </>
  );
}
