// Recognition when several templates match one text. The fixture keys are added
// before the first recognition, when the pattern list is built.
import { beforeAll, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { matchBackendText, recognizeText } from '../../src/i18n/translate';

beforeAll(() => {
  catalogue.addResources('zh-CN', 'translation', {
    'err.zzt.a': '文件{{p}}打不开',
    'err.zzt.b': '{{q}}报告打不开',
    'err.zzt.d': '资料{{p}}坏了',
    'err.zzt.e': '{{q}}乙甲坏了',
    'err.zzt.f': '资料{{p}}甲坏了',
    'err.zzt.short': '{{x}}！',
    'home.zzt.notRecognisable': '资料{{p}}甲坏了吗',
  });
  catalogue.addResources('en', 'translation', {
    'err.zzt.f': 'Record {{p}} is broken',
  });
  applyLanguage('en');
});

it('two equally specific templates of different keys leave the text untranslated', () => {
  expect(matchBackendText('文件报告打不开')).toBeNull();
  expect(recognizeText('文件报告打不开')).toBeNull();
});

it('a template with more literal characters wins over the tie', () => {
  // d and e tie at four literal characters; f has five
  expect(matchBackendText('资料乙甲坏了')).toEqual({ key: 'err.zzt.f', args: { p: '乙' } });
  expect(recognizeText('资料丙甲坏了')).toBe('Record 丙 is broken');
});

it('only recognisable keys and templates with two literal characters take part', () => {
  expect(matchBackendText('资料乙甲坏了吗')).toBeNull();
  expect(matchBackendText('随便！')).toBeNull();
});

it('results are cached per text, null results included', () => {
  const first = matchBackendText('资料乙甲坏了');
  expect(matchBackendText('资料乙甲坏了')).toBe(first);
  expect(matchBackendText('')).toBeNull();
});
