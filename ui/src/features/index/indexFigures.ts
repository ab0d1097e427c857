// Per-folder figures of the index page.

export const HIGHLIGHT_PREFIX = '展开来源 ';

export interface IndexSource {
  [field: string]: unknown;
  id: string;
  label?: string;
  labelKey?: string;
  path?: string;
  status?: string;
  removable?: boolean;
  cloud?: string;
  cloudBody?: boolean;
  discovered?: number;
  total?: number;
  ignored?: number;
  workspaceId?: unknown;
  fileSummary?: Record<string, unknown>;
  slow?: boolean;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export interface SourceFigures {
  files: number;
  searchable: number;
  failed: number;
  needsOcr: number;
  semantic: number;
  cloud: number;
  legacy: number;
  percent: number;
}

/** Counts from the folder's summary (none → zeros) and its progress, clamped to 0..100. */
export function sourceFigures(s: IndexSource): SourceFigures {
  const fs = s.fileSummary ?? {};
  const files = n(fs.total);
  const searchable = n(fs.keyword) + n(fs.semantic);
  const legacy = n(fs.legacy);
  let pct = 0;
  if (s.status === 'scanning') pct = (n(s.discovered) / Math.max(1, n(s.total))) * 100;
  else if (files - legacy > 0) pct = (searchable / (files - legacy)) * 100;
  return {
    files, searchable, failed: n(fs.failed), needsOcr: n(fs.needsOcr), semantic: n(fs.semantic), cloud: n(fs.cloud), legacy,
    percent: Math.min(100, Math.max(0, Math.round(pct))),
  };
}
