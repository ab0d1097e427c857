import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { createCatalogue } from '../../src/i18n/catalogue';
import { renderMarkup, translateMarkup } from '../../src/i18n/markup';
import { breakableName } from '../../src/helpers/nameBreaks';

const html = (text: string) => renderToStaticMarkup(<>{renderMarkup(text)}</>);

describe('renderMarkup', () => {
  it.each([
    ['plain', 'plain'],
    ['a <b>bold</b> word', 'a <b>bold</b> word'],
    ['<g>Sent</g>: x · <r>Never sent</r>', '<b class="mk-g">Sent</b>: x · <b class="mk-r">Never sent</b>'],
    ['one<br/>two<br />three', 'one<br/>two<br/>three'],
    ['<b>outer <g>inner</g></b>', '<b>outer <b class="mk-g">inner</b></b>'],
    // marks without their partner, and anything else, stay text
    ['x </b> y', 'x &lt;/b&gt; y'],
    ['<b>never closed', '&lt;b&gt;never closed'],
    ['<i>no</i> <script>alert(1)</script>', '&lt;i&gt;no&lt;/i&gt; &lt;script&gt;alert(1)&lt;/script&gt;'],
    ['<b>a</r></b>', '<b>a&lt;/r&gt;</b>'],
  ])('%s', (text, want) => {
    expect(html(text)).toBe(want);
  });
});

describe('translateMarkup', () => {
  const inst = createCatalogue('en');
  inst.addResources('en', 'translation', {
    'zzt.line_one': '<b>{{n}}</b> file in <g>{{name}}</g>',
    'zzt.line_other': '<b>{{n}}</b> files in <g>{{name}}</g>',
    'zzt.plain': 'Name: {{name}}',
  });
  const render = (key: string, args: Record<string, unknown>) =>
    renderToStaticMarkup(<>{translateMarkup(inst, key, args)}</>);

  it('fills values as text: a value can never open or close a span', () => {
    expect(render('zzt.line', { count: 2, n: '2', name: '</g><b>x</b><img src=x onerror=alert(1)>' })).toBe(
      '<b>2</b> files in <b class="mk-g">&lt;/g&gt;&lt;b&gt;x&lt;/b&gt;&lt;img src=x onerror=alert(1)&gt;</b>',
    );
  });

  it('chooses the plural form and keeps "<" literal in a text without spans', () => {
    expect(render('zzt.line', { count: 1, n: '1', name: 'A' })).toBe('<b>1</b> file in <b class="mk-g">A</b>');
    expect(render('zzt.plain', { name: 'a<b>c</b>' })).toBe('Name: a&lt;b&gt;c&lt;/b&gt;');
  });

  it('shows a name marked where it may wrap with a break chance at each mark and nothing else', () => {
    const name = breakableName('Summary_for_the_quarterly_review.pdf');
    expect(render('zzt.line', { count: 1, n: '1', name })).toBe(
      '<b>1</b> file in <b class="mk-g">Summary_<wbr/>for_<wbr/>the_<wbr/>quarterly_<wbr/>review.<wbr/>pdf</b>',
    );
    expect(render('zzt.plain', { name: breakableName('</b>x') })).toBe('Name: &lt;/<wbr/>b&gt;x');
  });
});
