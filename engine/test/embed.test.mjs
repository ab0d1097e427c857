import { test } from 'node:test';
import assert from 'node:assert/strict';
import { embedOne, DIM } from '../qv_engine/embed.mjs';

const cos = (a, b) => a.reduce((s, x, i) => s + x * b[i], 0);

test('vectors are deterministic, unit length and of the fixed dimension', () => {
  for (const text of ['年度预算报告', 'Quarterly budget report', '混合 mixed 文本 2024']) {
    const a = embedOne(text, 512);
    assert.equal(a.length, DIM);
    assert.deepEqual(a, embedOne(text, 512));
    assert.ok(Math.abs(cos(a, a) - 1) < 1e-4);
  }
  assert.ok(embedOne('', 512).every((x) => x === 0));
});

test('near wording scores above unrelated wording', () => {
  const cases = [
    ['2024 年度预算报告', '2024 年预算报告草稿', '猫咪的饮食习惯'],
    ['invoice for the office rent', 'office rent invoice March', 'hiking trip photos'],
    ['Budget 预算 summary', 'budget summary 预算表', '旅行照片 travel'],
  ];
  for (const [q, near, far] of cases) {
    const vq = embedOne(q, 512);
    assert.ok(cos(vq, embedOne(near, 512)) > cos(vq, embedOne(far, 512)) + 0.2, q);
  }
});

test('the token limit cuts the text', () => {
  const long = 'alpha beta gamma '.repeat(100);
  assert.deepEqual(embedOne(long, 2), embedOne(long.slice(0, 8), 2));
});
