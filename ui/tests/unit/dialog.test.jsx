import { expect, test } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { InputDialogProvider, useInputDialog } from '../../src/components/InputDialog.jsx';

function UsesDialog() {
  useInputDialog();
  return <span>ok</span>;
}

test('useInputDialog needs its provider', () => {
  expect(() => renderToStaticMarkup(<UsesDialog />)).toThrow(
    'useInputDialog must be used within <InputDialogProvider>',
  );
  expect(
    renderToStaticMarkup(
      <InputDialogProvider>
        <UsesDialog />
      </InputDialogProvider>,
    ),
  ).toBe('<span>ok</span>');
});
