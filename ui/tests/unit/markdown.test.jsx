import { describe, expect, test } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import MessageMarkdown from '../../src/components/MessageMarkdown.jsx';

const html = (text) => renderToStaticMarkup(<MessageMarkdown text={text} />);

describe('chat Markdown', () => {
  test('a table', () => {
    const out = html('| a | b |\n|---|---|\n| 1 | 2 |');
    expect(out).toContain('<table>');
    expect(out).toContain('<th>a</th>');
    expect(out).toContain('<td>2</td>');
  });

  test('raw HTML is shown as text', () => {
    expect(html('This is <b>bold</b>')).toBe('<p>This is &lt;b&gt;bold&lt;/b&gt;</p>');
    const block = html('<script>alert(1)</script>\n\n<img src=x onerror=alert(1)>');
    expect(block).not.toContain('<script');
    expect(block).not.toContain('<img');
    expect(block).toContain('&lt;script&gt;');
  });

  test.each([
    ['[x](javascript:alert(1))', ''],
    ['[x](JavaScript:alert(1))', ''],
    ['[x](data:text/html,hi)', ''],
    ['[x](vbscript:msgbox)', ''],
    ['[x](file:///etc/passwd)', ''],
    ['[x](https://example.org/a)', 'https://example.org/a'],
    ['[x](HTTP://example.org)', 'HTTP://example.org'],
    ['[x](mailto:me@example.org)', 'mailto:me@example.org'],
    ['[x](irc://h/c)', 'irc://h/c'],
    ['[x](ircs://h/c)', 'ircs://h/c'],
    ['[x](xmpp:me@example.org)', 'xmpp:me@example.org'],
    ['[x](docs/a.md)', 'docs/a.md'],
    ['[x](/abs/a.md?q=a:b)', '/abs/a.md?q=a:b'],
  ])('link %j keeps %j', (md, href) => {
    expect(html(md)).toBe(`<p><a href="${href}">x</a></p>`);
  });

  test('image addresses are filtered alike', () => {
    expect(html('![i](javascript:alert(1))')).toBe('<p><img src="" alt="i"/></p>');
  });

  test('footnotes are gathered at the end', () => {
    const out = html('Answer[^1] here.\n\n[^1]: From notes.md');
    expect(out).toMatch(/<sup><a href="#user-content-fn-1"[^>]*>1<\/a><\/sup>/);
    expect(out).toMatch(/<section[^>]*class="footnotes"[\s\S]*From notes.md[\s\S]*<\/section>$/);
  });

  test('GitHub extensions: strikethrough, task lists, autolinks', () => {
    const out = html('~one~ ~~two~~\n\n- [x] done\n- [ ] open\n\nsee www.example.org and me@example.org');
    expect(out).toContain('<del>one</del> <del>two</del>');
    expect(out).toContain('<input type="checkbox" disabled="" checked=""/>');
    expect(out).toContain('<a href="http://www.example.org">www.example.org</a>');
    expect(out).toContain('<a href="mailto:me@example.org">me@example.org</a>');
  });

  test('a single line break renders as a space within one paragraph', () => {
    expect(html('first\nsecond')).toBe('<p>first\nsecond</p>');
  });
});
