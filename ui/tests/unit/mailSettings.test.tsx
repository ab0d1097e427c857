import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { MailSettingsBody } from '../../src/features/mail/MailSettingsSection';
import { newAccount, passwordLength, portNumber, PROVIDER_HELP, vipAdd, type WizardFields } from '../../src/features/mail/settingsLogic';
import type { MailStatePayload } from '../../src/features/mail/mailState';

describe('adding an important contact', () => {
  const list = ['a@x.cn'];
  it.each([
    ['  Boss@Example.COM ', { kind: 'save', vip: ['a@x.cn', 'boss@example.com'] }],
    [' A@X.cn', { kind: 'same' }],
    ['abc', { kind: 'bad' }],
    ['@x.cn', { kind: 'bad' }],
    ['a@', { kind: 'bad' }],
    ['a b@x.cn', { kind: 'bad' }],
    ['a@@x.cn', { kind: 'bad' }],
    ['   ', { kind: 'none' }],
  ])('%j', (field, want) => {
    expect(vipAdd(field, list)).toEqual(want);
  });
});

describe('new-account arguments', () => {
  const base: WizardFields = { kind: 'imap', address: ' me@x.cn ', password: ' p w ', host: ' 127.0.0.1 ', port: '993' };
  it.each([
    ['own server', {}, { kind: 'imap', address: 'me@x.cn', password: ' p w ', host: '127.0.0.1', port: 993 }],
    ['imap then gmail drops host and port', { kind: 'gmail' }, { kind: 'gmail', address: 'me@x.cn', password: ' p w ' }],
    ['port not a number', { port: 'abc' }, { kind: 'imap', address: 'me@x.cn', password: ' p w ', host: '127.0.0.1', port: 993 }],
    ['port 0', { port: '0' }, { kind: 'imap', address: 'me@x.cn', password: ' p w ', host: '127.0.0.1', port: 993 }],
    ['port typed', { port: ' 1143 ' }, { kind: 'imap', address: 'me@x.cn', password: ' p w ', host: '127.0.0.1', port: 1143 }],
  ])('%s', (_n, over, want) => {
    expect(newAccount({ ...base, ...over })).toEqual(want);
  });
  it.each([['1.5', 993], ['-1', 993], ['70000', 993], ['143', 143]])('port %j', (text, want) => {
    expect(portNumber(text)).toBe(want);
  });
  it('counts the password without blanks', () => {
    expect(passwordLength(' p w ', 'gmail')).toBe(2);
    expect(catalogue.t('mail.wiz.pwFilled', { lng: 'zh-CN', replace: { n: passwordLength(' p w ', 'gmail') } })).toBe('已填（2 个字符）');
  });
});

describe('provider help addresses', () => {
  // The core opens these pages; the page shows the same addresses for copying when it cannot.
  const core = path.resolve(__dirname, '../../../qv-core/mail/mail_accounts.cpp');
  it.skipIf(!fs.existsSync(core))('match the core table', () => {
    const text = fs.readFileSync(core, 'utf8');
    const fromCore: Record<string, string> = {};
    for (const m of text.matchAll(/\{"([a-z0-9]+)",[^{}]*?"(https:\/\/[^"]+)"[^{}]*\}/g)) fromCore[m[1]] = m[2];
    expect(fromCore).toEqual(Object.fromEntries(Object.entries(PROVIDER_HELP).map(([k, v]) => [k, v.url])));
  });
});

describe('mail settings section', () => {
  const state: MailStatePayload = {
    accounts: [
      { id: 'a1', kind: 'qq', address: 'me@qq.com', host: 'imap.qq.com', port: 993, status: 'ok' },
      { id: 'a2', kind: 'imap', address: 'me@x.cn', host: '127.0.0.1', port: 993, status: 'error', err: '连不上' },
    ],
    settings: { saveDir: 'D:\\旧邮件', interval: 30, autoDays: 3, manualDays: 7, vip: ['<b>v</b>@x.cn'] },
    items: [], checks: [], checking: false,
  };
  const render = (ai: boolean, s = state) => {
    applyLanguage('zh-CN');
    return renderToStaticMarkup(<I18nextProvider i18n={catalogue}><MailSettingsBody state={s} ai={ai} onAdd={() => {}} /></I18nextProvider>);
  };
  it('shows each account with its state, a dash for no check yet, and the retry only for a failure', () => {
    const html = render(false);
    expect(html).toContain('QQ 邮箱 · imap.qq.com:993 · 正常，上次检查 —');
    expect(html).toContain('上次检查没做完：连不上');
    expect((html.match(/data-action="mail.retry_account"/g) ?? []).length).toBe(1);
    expect(html).toContain('&lt;b&gt;v&lt;/b&gt;@x.cn');
    expect(html).not.toContain('data-action="mail.ai_toggle"');
  });
  it('offers the AI switch and note only with the AI features on', () => {
    const html = render(true);
    expect((html.match(/data-action="mail.ai_toggle"/g) ?? []).length).toBe(2);
    expect(html).toContain(catalogue.t('mail.set.aiNote', { lng: 'zh-CN' }));
  });
  it('marks the stored interval and days', () => {
    const html = render(false);
    const on = [...html.matchAll(/<button[^>]*class="act on"[^>]*>([^<]*)</g)].map((m) => m[1]);
    expect(on).toEqual(['30 分钟', '3 天', '7 天']);
  });
});

describe('provider help button', () => {
  it.each([['gmail', true], ['qq', true], ['163', false], ['126', false], ['imap', false]])('%s', async (kind, shown) => {
    const { ProviderHelpButton } = await import('../../src/features/mail/AddMailboxWizard');
    applyLanguage('zh-CN');
    const html = renderToStaticMarkup(<I18nextProvider i18n={catalogue}><ProviderHelpButton kind={kind} /></I18nextProvider>);
    expect(html.includes('data-help=')).toBe(shown);
  });
});

describe('add-mailbox wizard', () => {
  it('opens on the provider choice with Gmail chosen', async () => {
    const { AddMailboxWizard } = await import('../../src/features/mail/AddMailboxWizard');
    applyLanguage('zh-CN');
    const html = renderToStaticMarkup(<I18nextProvider i18n={catalogue}><AddMailboxWizard onClose={() => {}} /></I18nextProvider>);
    expect((html.match(/data-action="mail.wizard_kind"/g) ?? []).length).toBe(5);
    expect(html).toMatch(/class="act mkind on"[^>]*data-action="mail.wizard_kind"|data-kind="gmail"[^>]*class="act mkind on"/);
    expect(html).toContain('其他邮箱（IMAP）');
  });
});
