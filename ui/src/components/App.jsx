import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, shellVersion } from '../shell/api.js';
import { ROOT, parentPath } from '../lib/paths.js';
import LocationBar from './LocationBar.jsx';
import FileGrid from './FileGrid.jsx';
import ChatPanel from './ChatPanel.jsx';
import { InputDialogProvider } from './InputDialog.jsx';

export default function App() {
  const [currentPath, setCurrentPath] = useState(ROOT);
  const [homePath, setHomePath] = useState(ROOT);
  const [files, setFiles] = useState([]);
  const [version, setVersion] = useState('');
  const [chatVisible, setChatVisible] = useState(true);
  const [dragging, setDragging] = useState(false);
  const [chatWidth, setChatWidth] = useState(450);
  // Only the reply to the latest listing request is applied: typing a path sends one
  // request per keystroke and their replies may come back in any order.
  const listingSeq = useRef(0);

  const navigateTo = useCallback(async (path) => {
    setCurrentPath(path);
    const seq = ++listingSeq.current;
    try {
      const entries = await invoke('read_dir', { path });
      if (seq === listingSeq.current) setFiles(Array.isArray(entries) ? entries : []);
    } catch {
      // A failed listing leaves the previous entries on screen.
    }
  }, []);

  useEffect(() => {
    shellVersion()
      .then((v) => setVersion(String(v ?? '')))
      .catch(() => {});
    invoke('get_home_dir')
      .then((home) => {
        setHomePath(home);
        navigateTo(home);
      })
      .catch(() => {});
  }, [navigateTo]);

  useEffect(() => {
    if (!dragging) return undefined;
    const onMove = (e) => {
      const w = window.innerWidth - e.clientX;
      if (w > 250 && w < window.innerWidth - 300) setChatWidth(w);
    };
    const onUp = () => setDragging(false);
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, [dragging]);

  const goUp = () => {
    const parent = parentPath(currentPath);
    if (parent !== null) navigateTo(parent);
  };

  const onSubmit = (e) => {
    e.preventDefault();
    navigateTo(currentPath);
  };

  return (
    <main className="container">
      <form className="row" onSubmit={onSubmit}>
        <button type="button" title="Home" onClick={() => navigateTo(homePath)}>
          🏠
        </button>
        <button type="button" title="Up" onClick={goUp}>
          ↑
        </button>
        <LocationBar path={currentPath} navigateTo={navigateTo} />
        <button type="button" title="Chat" onClick={() => setChatVisible((v) => !v)}>
          ✨
        </button>
      </form>
      <div className="main-content">
        <div className="file-panel">
          <InputDialogProvider>
            <FileGrid files={files} currentPath={currentPath} navigateTo={navigateTo} />
          </InputDialogProvider>
        </div>
        <div
          className="resizer"
          style={{ display: chatVisible ? undefined : 'none' }}
          onMouseDown={(e) => {
            e.preventDefault();
            setDragging(true);
          }}
        />
        <div
          className="chat-panel"
          style={{ width: `${chatWidth}px`, display: chatVisible ? undefined : 'none' }}
        >
          <ChatPanel />
        </div>
      </div>
      <div className="bottom-border-data">
        <div className="status-left">
          <span>{files.length} items</span>
        </div>
        <div className="status-right">
          <span>Sorvi File Manager</span>
          <span>Version {version}</span>
        </div>
      </div>
    </main>
  );
}
