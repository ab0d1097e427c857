import { describe, expect, it } from 'vitest';
import { createCatalogue } from '../../src/i18n/catalogue';
import { attachmentSize, MAIL_FIXED_TEXTS, mailHitName, mailHitSnippet, translateMailText, type MailTextKind } from '../../src/features/mail/mailTexts';

function texts(lang: 'zh-CN' | 'en') {
  const c = createCatalogue(lang);
  return (k: string, a: Record<string, unknown> = {}) => c.t(k, { replace: a }) as string;
}
const en = texts('en');
const zh = texts('zh-CN');

describe('translateMailText in English', () => {
  it.each<[string, MailTextKind, string]>([
    ['（安全类邮件，标题已隐藏）', 'subject', '(Security email, subject hidden)'],
    ['安全类邮件，内容已隐藏。请到邮箱里查看。', 'summary', 'Security email, content hidden. Please read it in your mailbox.'],
    ['安全类邮件，内容已隐藏', 'reason', 'Security email, content hidden'],
    ['附件没有可解析文字', 'error', 'The attachment has no readable text'],
    ['邮件正文', 'label', 'Email body'],
    ['重要词：合同、发票', 'reason', 'Important words: 合同, 发票'],
    ['7 天内有截止日期：06-30', 'reason', 'Deadline within 7 days: 06-30'],
    ['7 天内有截止日期：6-30', 'reason', '7 天内有截止日期：6-30'],
    ['发件机构：银行', 'reason', 'Sender organization: Bank'],
    ['发件机构：医院', 'reason', '发件机构：医院'],
    ['营销地址：news@', 'reason', 'Marketing address: news@'],
    ['重要联系人：boss@example.com', 'reason', 'Important contact: boss@example.com'],
    ['你在邮箱里加了星标', 'reason', 'You starred it in your mailbox'],
    ['邮件正文：', 'resultName', 'Email body: '],
    ['邮件正文：第一行\n第二行', 'resultName', 'Email body: 第一行\n第二行'],
    ['邮件附件：报价（终版）.pdf（合同）', 'resultName', 'Email attachment: 报价（终版）.pdf (合同)'],
    ['邮件附件：清单（合同）', 'resultName', 'Email attachment: 清单 (合同)'],
    // A pattern only applies to its own kind; an exact text only to its own kind.
    ['重要词：合同', 'subject', '重要词：合同'],
    ['邮件正文', 'subject', '邮件正文'],
    ['Hello', 'reason', 'Hello'],
    ['', 'subject', ''],
  ])('%j as %s', (text, kind, want) => {
    expect(translateMailText(text, kind, en, 'en')).toBe(want);
  });

  it('keeps sender-controlled parts literal', () => {
    const subject = '<img src=x onerror=alert(1)> {{subject}} $t(brand)';
    expect(translateMailText(`邮件正文：${subject}`, 'resultName', en, 'en')).toBe(`Email body: ${subject}`);
    expect(translateMailText(subject, 'subject', en, 'en')).toBe(subject);
    expect(translateMailText('重要联系人：<b>x</b>@a.b', 'reason', en, 'en')).toBe('Important contact: <b>x</b>@a.b');
  });
});

describe('translateMailText in Chinese', () => {
  it('leaves every fixed text as the core wrote it', () => {
    const all: [string, MailTextKind][] = [];
    for (const [kind, table] of Object.entries(MAIL_FIXED_TEXTS)) for (const text of Object.keys(table)) all.push([text, kind as MailTextKind]);
    all.push(['重要词：合同、发票', 'reason'], ['邮件附件：a.pdf（b）', 'resultName']);
    for (const [text, kind] of all) expect(translateMailText(text, kind, zh, 'zh-CN')).toBe(text);
  });
});

describe('attachmentSize', () => {
  it.each([[1536, '1.5 MB'], [1024, '1.0 MB'], [1023, '1023 KB'], [0, '0 KB']])('%d KB', (kb, want) => {
    expect(attachmentSize(kb)).toBe(want);
  });
});

describe('a mail search hit says its kind once, in the label around its name', () => {
  it.each<[string, string, string, string]>([
    ['a body in English', '邮件正文：Budget review', 'en', 'Budget review'],
    ['a body in Chinese', '邮件正文：预算评审', 'zh-CN', '预算评审'],
    ['an attachment in English', '邮件附件：报价（终版）.pdf（合同）', 'en', '报价（终版）.pdf (合同)'],
    ['an attachment in Chinese', '邮件附件：清单（合同）', 'zh-CN', '清单（合同）'],
    ['a name without a kind stays as it is', '邮件正文是空的', 'en', '邮件正文是空的'],
  ])('%s', (_, name, lang, want) => {
    expect(mailHitName(name, lang)).toBe(want);
    expect(en('search.mail.body', { name: mailHitName(name, lang) })).not.toMatch(/Email body:|邮件正文：/);
  });

  it('a snippet loses the kind only at its start', () => {
    expect(mailHitSnippet('邮件正文：Budget [review]')).toBe('Budget [review]');
    expect(mailHitSnippet('the words 邮件正文：inside')).toBe('the words 邮件正文：inside');
  });
});
