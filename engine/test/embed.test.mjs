import { test } from 'node:test';
import assert from 'node:assert/strict';
import { embedOne, segmentChinese, stemEnglish, DIM, MODEL_NAME } from '../qv_engine/embed.mjs';

const dot = (a, b) => a.reduce((s, x, i) => s + x * b[i], 0);
// The score search by meaning reads: a query's vector against a passage's.
const score = (q, p) => dot(embedOne(q, 512, 'query'), embedOne(p, 512, 'passage'));
// Related text must clear the meaning floor, unrelated text must not.
const FLOOR = 0.5;

test('related pairs score above the meaning floor, unrelated ones below', () => {
  const above = [
    // paraphrases
    ['如何修改用户的登录密码', 'passwd 命令用来更改用户的密码'],
    ['怎样把很多文件打包压缩成一个', 'tar 把多个文件归档到一个文件里，还可以压缩'],
    ['how can I change my login password', 'passwd changes the password of a user account'],
    ['compress my files to save space', 'gzip reduces the size of the named files by compression'],
    // a question and the passage that answers it
    ['哪个命令显示磁盘还剩多少空间', 'df：报告文件系统的磁盘空间使用情况，显示可用空间'],
    ['which program shows the disk space used by each directory', 'du - estimate file space usage; summarize disk usage of each directory'],
    ['checking a hard disk for bad blocks', 'badblocks - search a device for bad blocks'],
  ];
  const below = [
    ['如何修改用户的登录密码', '这份季度预算报告列出了差旅和住宿费用'],
    ['怎样把很多文件打包压缩成一个', '猫咪的饮食习惯和日常护理'],
    ['how can I change my login password', 'dvips converts a TeX DVI file to PostScript for printing'],
    ['compress my files to save space', 'the meeting is moved to Thursday afternoon'],
    ['which program shows the disk space used by each directory', '年度工作总结与明年计划'],
  ];
  for (const [q, p] of above) assert.ok(score(q, p) > FLOOR, `${q} | ${p}: ${score(q, p).toFixed(3)}`);
  for (const [q, p] of below) assert.ok(score(q, p) < FLOOR, `${q} | ${p}: ${score(q, p).toFixed(3)}`);
});

test('the same text gives the same vector, of the model dimension, and no word gives zeros', () => {
  assert.equal(MODEL_NAME, 'qv-lexvec-256');
  for (const text of ['年度预算报告', 'Quarterly budget report', '混合 mixed 文本 2024']) {
    for (const kind of ['passage', 'query']) {
      const a = embedOne(text, 512, kind);
      assert.equal(a.length, DIM);
      assert.deepEqual(a, embedOne(text, 512, kind));
      assert.ok(a.every((x) => Number.isFinite(x)));
    }
    // Passages are unit vectors: the sums "Sort for me" clusters stay comparable.
    assert.ok(Math.abs(dot(embedOne(text, 512), embedOne(text, 512)) - 1) < 1e-4);
  }
  for (const empty of ['', '   ', '，。！', 'the of and']) assert.ok(embedOne(empty, 512).every((x) => x === 0), empty);
});

test('Chinese is cut into dictionary words and English forms fold to one stem', () => {
  assert.deepEqual(segmentChinese('检查硬盘上损坏的区域'), ['检查', '硬盘', '上', '损坏', '的', '区域']);
  const table = [
    ['blocks', 'block'], ['blocked', 'block'], ['blocking', 'block'],
    ['compress', 'compress'], ['compresses', 'compress'], ['compressed', 'compress'], ['compression', 'compress'],
    ['configuration', 'configur'], ['configure', 'configur'],
    ['directories', 'directori'], ['directory', 'directori'],
    ['changes', 'chang'], ['changing', 'chang'], ['changed', 'chang'],
    ['running', 'run'], ['runs', 'run'],
  ];
  for (const [word, stem] of table) assert.equal(stemEnglish(word), stem, word);
});

test('the token limit cuts the text', () => {
  const long = 'alpha beta gamma '.repeat(100);
  assert.deepEqual(embedOne(long, 2), embedOne(long.slice(0, 8), 2));
});
