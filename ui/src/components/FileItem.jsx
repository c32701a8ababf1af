import { memo } from 'react';
import { formatDate } from '../lib/format.js';
import { FOLDER_ICON, DOCUMENT_ICON } from '../lib/fallbackIcons.js';

export function iconSource(entry, icon) {
  if (icon) return 'data:image/png;base64,' + icon;
  return entry.entityType === 'folder' ? FOLDER_ICON : DOCUMENT_ICON;
}

function FileItem({ entry, icon, selected, listMode, itemSize, handlers }) {
  const { onClick, onDoubleClick, onContextMenu, onDragStart, onDragOver, onDrop } = handlers;
  const className =
    'file-item ' + (listMode ? 'file-list-item' : 'file-grid-item') + (selected ? ' selected' : '');
  const picture = listMode ? 32 : Math.round(itemSize * 0.6);
  const meta = entry.entityType === 'file' ? entry.metadata : null;
  return (
    <div
      className={className}
      data-fullpath={entry.fullPath}
      title={String(entry.entityType ?? '').toUpperCase()}
      draggable
      style={listMode ? undefined : { width: itemSize, height: itemSize + 20 }}
      onClick={(e) => onClick(e, entry)}
      onDoubleClick={(e) => onDoubleClick(e, entry)}
      onContextMenu={(e) => onContextMenu(e, entry)}
      onDragStart={(e) => onDragStart(e, entry)}
      onDragOver={(e) => onDragOver(e, entry)}
      onDrop={(e) => onDrop(e, entry)}
    >
      <img
        src={iconSource(entry, icon)}
        alt={entry.name}
        loading="lazy"
        decoding="async"
        draggable={false}
        width={picture}
        height={picture}
      />
      <span className="file-name">{entry.name}</span>
      {listMode && meta && (
        <span className="file-metadata">
          <span className="file-size">{meta.fileSize} bytes</span>
          <span className="file-modified">{formatDate(meta.lastModified)}</span>
          <span className="file-created">{formatDate(meta.createdAt)}</span>
        </span>
      )}
    </div>
  );
}

export default memo(FileItem);
