// File records the snapshot does not carry, read by id. Bad id lists never
// reach the back end; callers with more ids read them in slices of 100.

import { callCommand } from '../../bridge/command';
import { errorText } from '../../bridge/errorText';
import { catalogue } from '../../i18n/catalogue';
import type { CmdResult } from '../../helpers/commands';
import type { FileItem } from './fileList';

export const MAX_IDS = 100;
const MAX_ID_BYTES = 128;
const utf8 = new TextEncoder();

export interface ReadDeps {
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  t: (key: string) => string;
}

const pageReadDeps: ReadDeps = {
  call: (cmd, args) => callCommand(cmd, args),
  t: (key) => catalogue.t(key) as string,
};

/** Up to 100 file records by id, repeats read once; the reply's order. */
export async function readFilesById(ids: readonly unknown[], deps: ReadDeps = pageReadDeps): Promise<CmdResult<FileItem[]>> {
  const unique = [...new Set(ids)];
  const valid = (id: unknown): id is string => typeof id === 'string' && id !== '' && utf8.encode(id).length <= MAX_ID_BYTES;
  if (unique.length > MAX_IDS || !unique.every(valid)) return { ok: false, msg: deps.t('state.meta.tooMany') };
  if (unique.length === 0) return { ok: true, data: [] };
  try {
    const reply = await deps.call('files.get_many', { ids: unique });
    const list = Array.isArray(reply) ? reply : (reply as { items?: unknown } | null)?.items;
    return { ok: true, data: (Array.isArray(list) ? list : []) as FileItem[] };
  } catch (e) {
    const isError = e !== null && typeof e === 'object' && 'msg' in e;
    return { ok: false, msg: isError ? errorText(e) : deps.t('state.meta.readFail') };
  }
}
