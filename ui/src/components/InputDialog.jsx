import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';

const InputDialogContext = createContext(null);

export function InputDialogProvider({ children }) {
  const [visible, setVisible] = useState(false);
  const [header, setHeader] = useState('');
  const [label, setLabel] = useState('');
  const [value, setValue] = useState('');
  // The part of the initial text that opens selected, so that typing replaces it.
  const [selection, setSelection] = useState([0, 0]);
  const pending = useRef(null);
  const valueRef = useRef('');
  valueRef.current = value;

  const settle = useCallback((result) => {
    const resolve = pending.current;
    pending.current = null;
    setVisible(false);
    if (resolve) resolve(result);
  }, []);

  // `selectEnd`: where the selection of the initial text ends (all of it when absent).
  const show = useCallback((newHeader, newLabel, initial, selectEnd) => {
    // A dialog opened over another one cancels the first, so its caller is not left waiting.
    if (pending.current) pending.current(null);
    const text = initial ?? '';
    setHeader(newHeader);
    setLabel(newLabel);
    setValue(text);
    setSelection([0, Math.min(selectEnd ?? text.length, text.length)]);
    setVisible(true);
    return new Promise((resolve) => {
      pending.current = resolve;
    });
  }, []);

  const dialogState = useMemo(
    () => ({
      placeholder: 'Enter value',
      header,
      label,
      visible,
      value,
      selection,
      setValue,
      onConfirm: () => settle(valueRef.current),
      onCancel: () => settle(null),
    }),
    [header, label, visible, value, selection, settle],
  );

  const ctx = useMemo(() => ({ show, dialogState }), [show, dialogState]);
  return <InputDialogContext.Provider value={ctx}>{children}</InputDialogContext.Provider>;
}

export function useInputDialog() {
  const ctx = useContext(InputDialogContext);
  if (!ctx) throw new Error('useInputDialog must be used within <InputDialogProvider>');
  return ctx.show;
}

export function useInputDialogState() {
  const ctx = useContext(InputDialogContext);
  if (!ctx) throw new Error('useInputDialog must be used within <InputDialogProvider>');
  return ctx.dialogState;
}

export function InputDialog({ dialogState }) {
  const { placeholder, header, label, visible, value, selection, setValue, onConfirm, onCancel } = dialogState;
  const overlayRef = useRef(null);
  const boxRef = useRef(null);
  const inputRef = useRef(null);
  const [pos, setPos] = useState({ x: 0, y: 0 });
  const [drag, setDrag] = useState(null);

  useLayoutEffect(() => {
    if (!visible || !boxRef.current) return;
    // Centred in the file area it covers: the window's centre can lie beside the chat
    // panel, where the box would be squeezed and cut off.
    const box = boxRef.current.getBoundingClientRect();
    const overlay = overlayRef.current.getBoundingClientRect();
    setPos({
      x: Math.max((overlay.width - box.width) / 2, 0),
      y: Math.max((overlay.height - box.height) / 2, 0),
    });
    inputRef.current?.focus();
    inputRef.current?.setSelectionRange(selection[0], selection[1]);
    // Each opening sets a new selection, and typing never does: the user's own selection
    // is left alone.
  }, [visible, selection]);

  useEffect(() => {
    if (!visible) return undefined;
    const onKey = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        onConfirm();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        onCancel();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [visible, onConfirm, onCancel]);

  useEffect(() => {
    if (!drag) return undefined;
    const onMove = (e) => {
      const overlay = overlayRef.current?.getBoundingClientRect();
      const box = boxRef.current?.getBoundingClientRect();
      if (!overlay || !box) return;
      const maxX = Math.max(overlay.width - box.width, 0);
      const maxY = Math.max(overlay.height - box.height, 0);
      setPos({
        x: Math.min(Math.max(e.clientX - overlay.left - drag.dx, 0), maxX),
        y: Math.min(Math.max(e.clientY - overlay.top - drag.dy, 0), maxY),
      });
    };
    const onUp = () => setDrag(null);
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
    return () => {
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
    };
  }, [drag]);

  if (!visible) return null;
  return (
    <div className="input-dialog-overlay" ref={overlayRef}>
      <div className="input-dialog-box" ref={boxRef} style={{ left: pos.x, top: pos.y }}>
        <div
          className={'input-dialog-header' + (drag ? ' dragging' : '')}
          onMouseDown={(e) => {
            const box = boxRef.current.getBoundingClientRect();
            setDrag({ dx: e.clientX - box.left, dy: e.clientY - box.top });
          }}
        >
          {header}
        </div>
        <div className="input-dialog-content">
          <label htmlFor="input-dialog-field">{label}:</label>
          <input
            id="input-dialog-field"
            className="input-dialog-input"
            ref={inputRef}
            placeholder={placeholder}
            value={value}
            onChange={(e) => setValue(e.target.value)}
          />
        </div>
        <div className="input-dialog-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="primary" onClick={onConfirm}>
            OK
          </button>
        </div>
      </div>
    </div>
  );
}
