// Keeps the page's AI-features flag in step with the back end. A stored choice
// of the back end wins; without one the page's own choice (or the back end's
// current flag) is sent to it. A needed reload happens at most once per window.

import { errorText } from '../bridge/errorText';
import { readStored, writeStored } from './storage';

export interface AiSyncDeps {
  call: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  aiFeatures: boolean;
  reload: () => void;
}

/** Runs the reconciliation; failures of either command end it silently. */
export async function reconcileAi(deps: AiSyncDeps): Promise<void> {
  let reply: { on?: unknown; stored?: unknown };
  try {
    reply = ((await deps.call('ai.get', {})) ?? {}) as { on?: unknown; stored?: unknown };
  } catch {
    return;
  }
  const backOn = reply.on === true;
  const raw = readStored('local', 'qv.feature.ai');
  const local = raw === 'on' ? true : raw === 'off' ? false : null;
  let chosen: boolean;
  if (reply.stored === true) {
    chosen = backOn;
    if (local !== backOn) writeStored('local', 'qv.feature.ai', backOn ? 'on' : 'off');
  } else {
    chosen = local ?? backOn;
    try {
      await deps.call('ai.set_enabled', { on: chosen });
    } catch {
      return;
    }
    if (raw === null) writeStored('local', 'qv.feature.ai', chosen ? 'on' : 'off');
  }
  if (chosen !== deps.aiFeatures && readStored('session', 'qv.ai_sync_reloaded') !== '1') {
    writeStored('session', 'qv.ai_sync_reloaded', '1');
    // Without a session storage that keeps the mark, each reload would reload again.
    if (readStored('session', 'qv.ai_sync_reloaded') === '1') deps.reload();
  }
}

/**
 * Turns the AI features on or off in the back end, then remembers it locally.
 * Answers the error text on failure (the local flag is left alone), else null.
 */
export async function setAiEnabled(
  on: boolean,
  call: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>,
): Promise<string | null> {
  try {
    await call('ai.set_enabled', { on });
  } catch (e) {
    return errorText(e);
  }
  writeStored('local', 'qv.feature.ai', on ? 'on' : 'off');
  return null;
}
