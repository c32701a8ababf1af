import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createMenu, invoke, message, openPath } from '../shell/api.js';
import { baseName, stemLength } from '../lib/paths.js';
import { cleanError } from '../lib/format.js';
import { readDragPayload, writeDragPayload } from '../lib/drag.js';
import { clampItemSize, LIST_MODE_MAX } from '../lib/zoom.js';
import { InputDialog, useInputDialog, useInputDialogState } from './InputDialog.jsx';
import FileItem from './FileItem.jsx';

function showError(text, title) {
  return message(text, { title, kind: 'error' }).catch(() => {});
}

function overlaps(r, band) {
  return r.left < band.right && r.right > band.left && r.top < band.bottom && r.bottom > band.top;
}

export default function FileGrid({ files, currentPath, navigateTo }) {
  const [itemSize, setItemSize] = useState(120);
  const [icons, setIcons] = useState({});
  const [selectedPaths, setSelectedPaths] = useState(() => new Set());
  const [selecting, setSelecting] = useState(false);
  const [bandStart, setBandStart] = useState(null);
  const [bandRect, setBandRect] = useState(null);
  const suppressNextClick = useRef(false);
  const [bgMenu, setBgMenu] = useState(null);
  const areaRef = useRef(null);
  const iconSeq = useRef(0);
  const show = useInputDialog();
  const dialogState = useInputDialogState();

  // Actions started from menus and drops list "the current folder" as it is when they
  // finish, not as it was when they began.
  const pathRef = useRef(currentPath);
  pathRef.current = currentPath;
  const relist = useCallback(() => navigateTo(pathRef.current), [navigateTo]);

  const selectedRef = useRef(selectedPaths);
  selectedRef.current = selectedPaths;

  const listMode = itemSize <= LIST_MODE_MAX;

  // The selection holds only entries of the listing on screen: paths left behind in another
  // folder, or moved away, must not ride along in the next drag.
  useEffect(() => {
    setSelectedPaths((sel) => {
      if (sel.size === 0) return sel;
      const shown = new Set(files.map((f) => f.fullPath));
      const kept = new Set([...sel].filter((p) => shown.has(p)));
      return kept.size === sel.size ? sel : kept;
    });
  }, [files]);

  useEffect(() => {
    // A reply for a listing that has since been replaced (even by an empty one) is dropped.
    const seq = ++iconSeq.current;
    if (files.length === 0) return;
    invoke('get_icons', { paths: files.map((f) => f.fullPath) })
      .then((reply) => {
        if (seq === iconSeq.current && reply && typeof reply === 'object') setIcons(reply);
      })
      .catch(() => {});
  }, [files]);

  useEffect(() => {
    const onWheel = (e) => {
      if (!e.ctrlKey || !areaRef.current || !areaRef.current.contains(e.target)) return;
      e.preventDefault();
      setItemSize((s) => clampItemSize(s - 10 * Math.sign(e.deltaY)));
    };
    window.addEventListener('wheel', onWheel, { passive: false });
    return () => window.removeEventListener('wheel', onWheel);
  }, []);

  const createEntry = useCallback(
    async (kind) => {
      const isFile = kind === 'file';
      const initial = isFile ? 'New Text Document.txt' : 'New Folder';
      // As in Rename, a file's name opens selected without its extension: typing over the
      // whole name made a file with none, which is never indexed.
      const name = await show(
        isFile ? 'New File' : 'New Folder',
        isFile ? 'Enter file name' : 'Enter folder name',
        initial,
        isFile ? stemLength(initial) : initial.length,
      );
      if (!name) return;
      try {
        if (isFile) await invoke('create_new_file', { path: pathRef.current, fileName: name });
        else await invoke('create_new_folder', { path: pathRef.current, folderName: name });
        relist();
      } catch (err) {
        await showError(cleanError(err), isFile ? 'Create File Error' : 'Create Folder Error');
      }
    },
    [show, relist],
  );

  useEffect(() => {
    let live = true;
    setBgMenu(null);
    createMenu([
      { id: 'ctx_create_file', text: 'New File', action: () => createEntry('file') },
      { id: 'ctx_create_folder', text: 'New Folder', action: () => createEntry('folder') },
    ])
      .then((menu) => live && setBgMenu(menu))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [currentPath, createEntry]);

  const open = useCallback(async (entry) => {
    try {
      await openPath(entry.fullPath);
    } catch (err) {
      await showError(
        `Could not open “${baseName(entry.fullPath)}” with default program: ${cleanError(err)}`,
        'Open File Error',
      );
    }
  }, []);

  const rename = useCallback(
    async (entry) => {
      if (entry.entityType !== 'folder' && entry.entityType !== 'file') {
        window.alert('Cannot rename this item.');
        return;
      }
      const folder = entry.entityType === 'folder';
      const name = await show(
        folder ? 'Rename Folder' : 'Rename File',
        folder ? 'Enter folder name' : 'Enter file name',
        entry.name,
        folder ? entry.name.length : stemLength(entry.name),
      );
      if (!name) return;
      try {
        await invoke('rename_file_or_folder', { oldPath: entry.fullPath, newName: name });
        relist();
      } catch (err) {
        await showError(cleanError(err), 'Rename Error');
      }
    },
    [show, relist],
  );

  const remove = useCallback(
    async (entry) => {
      try {
        await invoke('delete_file_or_folder', { path: entry.fullPath });
        relist();
      } catch (err) {
        await showError(cleanError(err), 'Delete File Error');
      }
    },
    [relist],
  );

  const handlers = useMemo(
    () => ({
      onClick(e, entry) {
        const p = entry.fullPath;
        if (e.ctrlKey || e.metaKey) {
          setSelectedPaths((sel) => {
            const next = new Set(sel);
            if (next.has(p)) next.delete(p);
            else next.add(p);
            return next;
          });
        } else {
          setSelectedPaths(new Set([p]));
        }
      },
      onDoubleClick(e, entry) {
        if (entry.entityType === 'folder') navigateTo(entry.fullPath);
        else if (entry.entityType === 'file') open(entry);
      },
      onContextMenu(e, entry) {
        e.preventDefault();
        e.stopPropagation();
        createMenu([
          { id: 'ctx_open', text: 'Open', action: () => open(entry) },
          { id: 'ctx_rename', text: 'Rename', action: () => rename(entry) },
          { id: 'ctx_delete', text: 'Delete', action: () => remove(entry) },
        ])
          .then((menu) => menu.popup())
          .catch(() => {});
      },
      onDragStart(e, entry) {
        const sel = selectedRef.current;
        const paths = sel.has(entry.fullPath) ? [...sel] : [entry.fullPath];
        writeDragPayload(e.dataTransfer, paths);
      },
      onDragOver(e, entry) {
        e.preventDefault();
        if (entry.entityType === 'folder') e.dataTransfer.dropEffect = 'move';
      },
      async onDrop(e, entry) {
        e.preventDefault();
        e.stopPropagation();
        if (entry.entityType !== 'folder') return;
        const paths = readDragPayload(e.dataTransfer);
        if (paths === null) return;
        for (const filePath of paths) {
          try {
            await invoke('move_file_to_folder', { filePath, targetFolder: entry.fullPath });
            relist();
          } catch (err) {
            await showError(`Could not move “${baseName(filePath)}”: ${cleanError(err)}`, 'Move File Error');
          }
        }
      },
    }),
    [navigateTo, open, rename, remove, relist],
  );

  const onItem = (e) => e.target instanceof Element && e.target.closest('.file-item');

  const onAreaClick = (e) => {
    if (onItem(e)) return;
    if (suppressNextClick.current) {
      suppressNextClick.current = false;
      return;
    }
    setSelectedPaths(new Set());
  };

  const onMouseDown = (e) => {
    if (e.button !== 0 || onItem(e)) return;
    setBandStart({ x: e.clientX, y: e.clientY });
    setSelecting(true);
  };

  const onMouseMove = (e) => {
    if (!selecting || !bandStart) return;
    const band = {
      left: Math.min(bandStart.x, e.clientX),
      top: Math.min(bandStart.y, e.clientY),
      right: Math.max(bandStart.x, e.clientX),
      bottom: Math.max(bandStart.y, e.clientY),
    };
    setBandRect(band);
    const hit = new Set();
    for (const el of areaRef.current.querySelectorAll('.file-item[data-fullpath]')) {
      if (overlaps(el.getBoundingClientRect(), band)) hit.add(el.dataset.fullpath);
    }
    setSelectedPaths(hit);
    suppressNextClick.current = false;
  };

  const endBand = (releasedOverArea) => {
    if (bandRect && releasedOverArea) suppressNextClick.current = true;
    setSelecting(false);
    setBandStart(null);
    setBandRect(null);
  };

  // A release outside the file area also ends the band; otherwise the band would follow
  // the pointer with no button held.
  useEffect(() => {
    if (!selecting) return undefined;
    const onUp = (e) => {
      if (!areaRef.current || !areaRef.current.contains(e.target)) endBand(false);
    };
    window.addEventListener('mouseup', onUp);
    return () => window.removeEventListener('mouseup', onUp);
  });

  const onKeyDown = (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      setSelectedPaths(new Set(files.map((f) => f.fullPath)));
    }
  };

  const onAreaContextMenu = (e) => {
    e.preventDefault();
    if (bgMenu) bgMenu.popup().catch(() => {});
  };

  return (
    <>
      <div
        ref={areaRef}
        className={listMode ? 'file-list' : 'file-grid'}
        tabIndex={0}
        onClick={onAreaClick}
        onMouseDown={onMouseDown}
        onMouseMove={onMouseMove}
        onMouseUp={() => selecting && endBand(true)}
        onKeyDown={onKeyDown}
        onContextMenu={onAreaContextMenu}
      >
        {files.map((entry) => (
          <FileItem
            key={entry.fullPath}
            entry={entry}
            icon={icons[entry.fullPath]}
            selected={selectedPaths.has(entry.fullPath)}
            listMode={listMode}
            itemSize={itemSize}
            handlers={handlers}
          />
        ))}
        {selecting && bandRect && (
          <div
            className="selection-box"
            style={{
              left: bandRect.left,
              top: bandRect.top,
              width: bandRect.right - bandRect.left,
              height: bandRect.bottom - bandRect.top,
            }}
          />
        )}
      </div>
      <InputDialog dialogState={dialogState} />
    </>
  );
}
