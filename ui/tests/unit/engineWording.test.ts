// The AI engine's texts say what the engine is on this system: a Node.js
// program with ONNX OCR models and our own text vectors, installed from an
// offline kit beside the program or on a drive, with no download and no
// one-click runtime repair. Rewording keeps every placeholder and nested text.
import { describe, expect, it } from 'vitest';
import zh from '../../src/i18n/zh-CN.json';
import en from '../../src/i18n/en.json';
import { flatten } from '../../src/i18n/translate';

const enText = new Map(flatten(en));
const zhText = new Map(flatten(zh));

/** Placeholders, nested texts and markup of a text, sorted. */
const marks = (t: string) => [...t.matchAll(/\{\{\w+\}\}|\$t\([^)]*\)|<\/?\w+\/?>/g)].map((m) => m[0]).sort();

// key, its marks (the Chinese text's when they differ: the kit folder's
// Chinese name is the brand's), the words the English and the Chinese text must hold
type Row = [key: string, marks: string[] | [string[], string[]], en: string[], zh: string[]];
const ROWS: Row[] = [
  ['err.ai.pythonEnvironmentIncomplete', [], ['Node.js'], ['Node.js']],
  ['err.ai.modelFilesDamaged', [], ['OCR'], ['OCR']],
  ['err.ai.tokenizerFilesDamaged', [], ['OCR'], ['OCR']],
  ['err.ai.pythonStartFailed', ['{{e}}'], ['Node.js'], ['Node.js']],
  ['err.ai.kitNotFound', [['{{dir}}'], ['$t(brand)', '{{dir}}']], ['only from offline components', 'engine-kit'], ['只从离线组件', 'engine-kit']],
  ['err.engine.ocrUnsupportedType', ['{{ext}}'], ['this kind of file'], ['这种文件']],
  ['msg.engine.installKit', ['{{mb}}', '{{path}}'], ['come with the program'], ['程序自带']],
  ['msg.engine.checkFailVc', ['{{detail}}'], ['package manager'], ['软件包管理器']],
  ['msg.stage.kit', [], ['offline components'], ['离线组件']],
  ['msg.stage.usb', [], ['USB drive'], ['U 盘']],
  ['settings.engine.partPython', [], ['Node.js'], ['Node.js']],
  ['settings.engine.subFirstUse', ['{{mb}}'], ['only from offline components'], ['只从离线组件']],
  ['settings.engine.subUsbFound', [], ['Offline components'], ['离线组件']],
  ['settings.env.note', [], ['Node.js', 'package manager'], ['Node.js', '软件包管理器']],
  ['settings.env.introBody', ['<b>', '</b>'], ['package'], ['软件包']],
  ['settings.update.noKey', [], ['does not update itself'], ['不会自己更新']],
  ['home.engine.download', ['{{mb}}'], ['only from offline components'], ['只从离线组件']],
  ['home.engine.fromUsb', ['{{mb}}'], ['Offline components'], ['离线组件']],
  ['home.perf.c.python', [], ['Node.js'], ['Node.js']],
  ['onboard.engine.nowDownload', ['{{mb}}'], ['only from offline components'], ['只从离线组件']],
  ['search.src.semantic', [], ['text vector'], ['文字向量']],
  ['tasks.logs.src.engine', [], ['AI engine'], ['AI 引擎']],
];

describe('engine texts', () => {
  it.each(ROWS)('%s keeps its marks and names what is there', (key, want, enWords, zhWords) => {
    const [enMarks, zhMarks] = Array.isArray(want[0]) ? (want as [string[], string[]]) : [want as string[], want as string[]];
    for (const [text, words, kept] of [[enText.get(key), enWords, enMarks], [zhText.get(key), zhWords, zhMarks]] as const) {
      expect(text, key).toBeTypeOf('string');
      expect(marks(text!)).toEqual([...kept].sort());
      for (const w of words) expect(text).toContain(w);
    }
  });

  it('no text names the Windows engine: its Python, its models or their download size', () => {
    const windowsEngine = /Python|BGE-M3|RapidOCR|\b70\d MB|\b730 MB/;
    const hits = [...flatten(en), ...flatten(zh)].filter(([, t]) => windowsEngine.test(t)).map(([k, t]) => `${k}: ${t}`);
    expect(hits).toEqual([]);
  });
});
