import { test } from 'node:test';
import assert from 'node:assert/strict';
import { documentSubject, embedAll, embedOne, features, segmentChinese, stemEnglish, DIM, MODEL_NAME, OPENING_CHARS } from '../qv_engine/embed.mjs';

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

test('a question meets a passage that shares none of its words through the words they are used beside', () => {
  const table = [
    // question, the passage in other words, an unrelated passage
    ['unplug the drive safely', 'unmount the filesystem before removing the disk', 'the quarterly budget lists travel costs'],
    ['restore damaged archive', 'recover data from a corrupted bzip2 file', 'the meeting is moved to Thursday'],
    ['恢复损坏的资料', '从出错的压缩档案中找回内容', '猫咪的饮食习惯和日常护理'],
    // everyday words against a manual's terms, met through plainer text than
    // manual pages (info manuals, package descriptions)
    ['who is using this network port', 'show the process that owns a socket', 'the quarterly budget lists travel costs'],
    ['save a website to disk', 'transfer data from a URL over HTTP', 'the meeting is moved to Thursday'],
  ];
  const words = (t) => [...features(t).keys()].filter((k) => k[0] === 'e' || k[0] === 'z');
  for (const [q, related, unrelated] of table) {
    const asked = new Set(words(q));
    assert.deepEqual(words(related).filter((k) => asked.has(k)), [], `${q} | ${related} share a word`);
    assert.ok(score(q, related) > score(q, unrelated) + 0.05,
      `${q}: ${score(q, related).toFixed(3)} against ${score(q, unrelated).toFixed(3)}`);
  }
});

test('a Taiwan wording meets the mainland word it names', () => {
  const table = [
    // question, a passage in Taiwan wording, the same passage in mainland wording
    ['怎样检查硬盘上损坏的区域', 'badblocks 在硬碟上搜寻坏区块', 'badblocks 在硬盘上搜寻坏区块'],
    ['把文件复制到另一个目录', 'cp 将档案复制到目的地', 'cp 将文件复制到目的地'],
    ['修改程序的默认设置', '这个程式的预设值写在设定档里', '这个程序的默认值写在设定档里'],
    ['查看网络接口的信息', '显示网路介面的资讯', '显示网络介面的信息'],
  ];
  for (const [q, regional, mainland] of table) {
    const a = score(q, regional);
    const b = score(q, mainland);
    assert.ok(Math.abs(a - b) < 1e-3, `${regional}: ${a.toFixed(3)} against ${mainland}: ${b.toFixed(3)}`);
    assert.ok(a > FLOOR, `${q} | ${regional}: ${a.toFixed(3)}`);
  }
});

test('the same text gives the same vector, of the model dimension, and no word gives zeros', () => {
  assert.equal(MODEL_NAME, 'qv-lexplain-256');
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

test('a document says what it is about on the line under a manual page NAME heading, else in its first lines', () => {
  const table = [
    // as the converters write manual pages in either language
    ['du.1\nDU "1" "September 2022" "GNU coreutils 9.1"\nNAME\ndu - estimate file space usage\nSYNOPSIS\n', 'du - estimate file space usage'],
    ['gcloud_ai.1\n"GCLOUD_AI" 1\n"NAME"\ngcloud ai - manage entities of Vertex AI\n', 'gcloud ai - manage entities of Vertex AI'],
    ['CHVT 1 "1997年10月7日"\n\nNAME(名称)\nchvt - 修改虚拟终端的前台环境\n\nSYNOPSIS(总览)\n', 'chvt - 修改虚拟终端的前台环境'],
    ['KILLALL 1\nNAME (名称)\nkillall - 以名字方式来杀死进程\n', 'killall - 以名字方式来杀死进程'],
    ['UMOUNT 8 "26 July 1997"\n"NAME 名字"\numount - 卸载文件系统\n总览\n', 'umount - 卸载文件系统'],
    // formatting macros before the heading
    ['cweb.1\n. ftr V B\n. ftr VI BI\n..\n'.repeat(40) + 'NAME\ncweb - translate CWEB to C\n', 'cweb - translate CWEB to C'],
    // no manual page: the title and first lines, lines without a letter passed over
    ['CTEX FAQ （常见问题集）\n---\nVersion 0.4 beta\n', 'CTEX FAQ （常见问题集） Version 0.4 beta'],
    ['', ''],
  ];
  for (const [opening, want] of table) assert.equal(documentSubject(opening), want, opening.slice(0, 40));
  // A heading past the searched beginning is not looked for; a subject is at most 160 characters.
  assert.notEqual(documentSubject('x\n'.repeat(OPENING_CHARS / 2) + 'NAME\nlate - too far\n'), 'late - too far');
  assert.equal(documentSubject('文'.repeat(500)).length, 160);
});

test('a question about what a page is for meets a passage deep in that page before a long book\'s chance match', () => {
  const table = [
    // question, the page's opening, a passage deep in the page, a book's passage sharing a word
    ['estimate the disk space used by files', 'du.1\nDU "1" "September 2022"\nNAME\ndu - estimate file space usage\nSYNOPSIS\n',
      'du.1：-S, --separate-dirs for directories do not include size of subdirectories',
      'source2e.pdf：At points such as this we need to check that there is still enough space left on the page'],
    ['查询设备上的坏区块', 'BADBLOCKS 8\nNAME\nbadblocks - 查询设备的坏区块\n语法（SYNPSIS）\n',
      'badblocks：-n 使用非破坏性的读写模式。默认是非破坏性的只读模式检测。',
      'source3.pdf：这一节说明宏参数的展开次序，以及设备相关的驱动怎样读入。'],
  ];
  const bookOpening = 'LATEX2ε Sources\nThe LATEX Project\n2022-11-01\nContents\n';
  for (const [q, opening, deep, book] of table) {
    const qv = embedOne(q, 512, 'query');
    const [withSubject] = embedAll([deep], 512, 'passage', opening);
    const [alone] = embedAll([deep], 512, 'passage');
    const [chance] = embedAll([book], 512, 'passage', bookOpening);
    assert.ok(dot(qv, withSubject) > dot(qv, chance) + 0.05, `${q}: ${dot(qv, withSubject).toFixed(3)} against ${dot(qv, chance).toFixed(3)}`);
    // the same passage without its document's subject does not
    assert.ok(dot(qv, alone) <= dot(qv, chance), `${q}: ${dot(qv, alone).toFixed(3)} against ${dot(qv, chance).toFixed(3)}`);
  }
});

test('the opening changes passages only, the same way every time, and gives no words to a passage without any', () => {
  const opening = 'NAME\ndu - estimate file space usage\n';
  const texts = ['du.1：-S, --separate-dirs', 'du：汇总每个目录的磁盘用量'];
  assert.deepEqual(embedAll(texts, 512, 'passage', opening), embedAll(texts, 512, 'passage', opening));
  assert.notDeepEqual(embedAll(texts, 512, 'passage', opening), embedAll(texts, 512, 'passage'));
  assert.deepEqual(embedAll(texts, 512, 'query', opening), embedAll(texts, 512, 'query'));
  for (const v of embedAll(texts, 512, 'passage', opening)) assert.ok(Math.abs(dot(v, v) - 1) < 1e-4);
  assert.ok(embedAll(['，。！'], 512, 'passage', opening)[0].every((x) => x === 0));
  // an opening without any word leaves passages as they are
  assert.deepEqual(embedAll(texts, 512, 'passage', '---\n'), embedAll(texts, 512, 'passage'));
});
