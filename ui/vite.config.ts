import fs from 'node:fs';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build label: QV_BUILD_LABEL when set (the program's build passes its own),
// else build-label.txt at the repository root, else the release label.
function buildLabel(): string {
  const fromEnv = process.env.QV_BUILD_LABEL?.trim();
  if (fromEnv) return fromEnv;
  try {
    const fromFile = fs.readFileSync(new URL('../build-label.txt', import.meta.url), 'utf8').trim();
    if (fromFile) return fromFile;
  } catch {
    // no label file: the release label below
  }
  return 'V1.9';
}

// The program embeds dist/ and serves it under its own content-security policy:
// no inline scripts, no remote assets, relative on-demand imports.
export default defineConfig({
  plugins: [react()],
  base: '/',
  define: { __QV_BUILD_LABEL__: JSON.stringify(buildLabel()) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Small images (the logos) become data: URLs, which the policy allows for images.
    assetsInlineLimit: 8192,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
