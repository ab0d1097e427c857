import { afterEach, expect, it } from 'vitest';
import { errorText } from '../../src/bridge/errorText';
import { applyLanguage } from '../../src/i18n/catalogue';
import { publishTranslators } from '../../src/i18n/translate';

publishTranslators();
afterEach(() => applyLanguage('zh-CN'));

const known = { code: 'E_BAD_REQUEST', msg: '未知命令：x.y', key: 'err.core.unknownCommand', args: { other: 'x.y' } };
const unknownKey = { code: 'E_DB', msg: '数据库坏了', key: 'err.core.notInCatalogue' };

it.each([
  ['zh-CN', known, '未知命令：x.y'],
  ['en', known, 'Unknown command: x.y'],
  ['zh-CN', unknownKey, '数据库坏了'],
  ['en', unknownKey, '数据库坏了'],
  // a keyless Chinese text is not recognised here; the notice display does that
  ['en', { code: 'E_BAD_REQUEST', msg: '未知命令：x.y' }, '未知命令：x.y'],
  ['en', { code: 'E_INTERNAL', msg: 12 }, '12'],
  ['en', 'command qv_call not allowed', 'command qv_call not allowed'],
  ['en', 404, '404'],
  ['en', null, 'null'],
])('%s: %j', (lang, err, want) => {
  applyLanguage(lang);
  expect(errorText(err)).toBe(want);
});
