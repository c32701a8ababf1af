import { useState } from 'react';
import { invoke, message } from '../shell/api.js';
import { baseName, segments } from '../lib/paths.js';
import { errorText } from '../lib/format.js';
import { readDragPayload } from '../lib/drag.js';

export default function LocationBar({ path, navigateTo }) {
  const [editing, setEditing] = useState(false);
  const [dropIndex, setDropIndex] = useState(-1);

  const onDrop = async (e, target) => {
    e.preventDefault();
    setDropIndex(-1);
    const paths = readDragPayload(e.dataTransfer);
    if (paths === null) return;
    for (const filePath of paths) {
      try {
        await invoke('move_file_to_folder', { filePath, targetFolder: target });
      } catch (err) {
        await message(`Could not move "${baseName(filePath)}": ${errorText(err)}`, {
          title: 'Move File Error',
          kind: 'error',
        }).catch(() => {});
      }
    }
    navigateTo(target);
  };

  if (editing) {
    return (
      <div className="location-container">
        <input
          id="current-location"
          placeholder="Path..."
          value={path}
          onChange={(e) => navigateTo(e.target.value)}
          onBlur={() => setEditing(false)}
        />
      </div>
    );
  }

  return (
    <div className="location-container" onDoubleClick={() => setEditing(true)}>
      {segments(path).map((seg, k) => (
        <button
          key={`${k}:${seg.target}`}
          type="button"
          className={'location-segment' + (dropIndex === k ? ' drop-target' : '')}
          onClick={() => navigateTo(seg.target)}
          onDragOver={(e) => {
            e.preventDefault();
            e.dataTransfer.dropEffect = 'move';
            if (dropIndex !== k) setDropIndex(k);
          }}
          onDragLeave={() => setDropIndex(-1)}
          onDrop={(e) => onDrop(e, seg.target)}
        >
          {seg.label}
        </button>
      ))}
    </div>
  );
}
