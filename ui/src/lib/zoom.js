export const MIN_ITEM_SIZE = 60;
export const MAX_ITEM_SIZE = 512;
// At this edge or below the file area shows a list instead of a grid.
export const LIST_MODE_MAX = 70;

export function clampItemSize(size) {
  return Math.min(MAX_ITEM_SIZE, Math.max(MIN_ITEM_SIZE, size));
}
