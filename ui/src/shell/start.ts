// The shell's start, once per page life: the snapshot and notice subscriptions,
// the AI-flag reconciliation, the label map kept in step with the sources, and
// the one global key (Ctrl+K).

import { callCommand } from '../bridge/command';
import { snapshotStore, type SnapshotStore } from '../bridge/snapshotStore';
import { applyLanguage } from '../i18n/catalogue';
import { localizeText, setSources } from '../i18n/translate';
import { aiFeatures, appStore, type AppState, type ToastKind } from '../store/appStore';
import type { Store } from '../store/createStore';
import { reconcileAi } from './aiSync';
import { markArrival } from '../helpers/perfMark';

/** Wires the page-wide store to the snapshot store. Returns a function that unwires it. */
export function connectStores(app: Store<AppState>, snaps: SnapshotStore): () => void {
  const offSnap = snaps.subscribe((snap) => {
    markArrival(snap);
    if (typeof snap.lang === 'string') applyLanguage(snap.lang);
    const prev = app.getState().snap;
    if (prev && prev.firstRun === false && snap.firstRun === true) {
      app.setState({ snap, page: 'home', ctx: undefined });
    } else {
      app.setState({ snap });
    }
  });
  const offNotice = snaps.onNotice((n) => {
    const text = localizeText(n.text, n.key, n.args) ?? n.text;
    app.getState().toast(n.kind as ToastKind, text);
  });
  return () => {
    offSnap();
    offNotice();
  };
}

/** Keeps the translation layer's source labels in step with the snapshot. */
export function followSources(app: Store<AppState>): () => void {
  setSources(app.getState().snap?.sources);
  return app.subscribe((s) => setSources(s.snap?.sources));
}

/** Ctrl+K (either case, also while typing) opens search unless in first run. */
export function onGlobalKey(e: KeyboardEvent, app: Store<AppState> = appStore): void {
  if (!e.ctrlKey || e.key.toLowerCase() !== 'k') return;
  const s = app.getState();
  if (s.snap?.firstRun === true) return;
  e.preventDefault();
  s.go('search', { from: '快捷键 Ctrl+K' });
}

let started = false;

/** Starts everything the shell runs for the page's life. */
export function startShell(): void {
  if (started) return;
  started = true;
  connectStores(appStore, snapshotStore);
  void reconcileAi({ call: callCommand, aiFeatures, reload: () => globalThis.location?.reload() });
}

followSources(appStore);
