// The drag payload between the file area and the path bar: one "application/json" item
// holding a JSON array of full paths.
export const DRAG_TYPE = 'application/json';

export function writeDragPayload(dataTransfer, paths) {
  dataTransfer.setData(DRAG_TYPE, JSON.stringify(paths));
  dataTransfer.effectAllowed = 'move';
}

// The dragged paths, or null when the payload is not a JSON array of strings (a drag from
// outside the page, or a bare JSON string that would otherwise be walked letter by letter).
export function parseDragPayload(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || !value.every((p) => typeof p === 'string')) return null;
  return value;
}

export function readDragPayload(dataTransfer) {
  return parseDragPayload(dataTransfer.getData(DRAG_TYPE));
}
