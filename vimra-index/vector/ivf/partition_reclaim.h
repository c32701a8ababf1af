#pragma once
// Deferred freeing of loaded partitions, so that a search reads a partition in memory through
// a plain pointer and takes no count on it. Many queries at once probe the same hot
// partitions: a count taken and dropped per probe moves the entry's count between their cores
// on every probe, while a pin writes only a word of the pinning thread's own.
//
// A reader pins (ReadPin) before it loads a pointer to a partition from wherever the index
// publishes it, and uses the pointer only while pinned. Whoever frees a partition first
// unpublishes it (no new reader can load it), then retires it: the partition is freed once
// every reader pinned before the retirement has unpinned, by the retiring thread or by the
// last of those readers as it unpins. Nothing is freed under a pin that may hold it.

#include <cstddef>
#include <cstdint>

namespace vimra::index {

// Pins the calling thread for its lifetime; pins nest. Not to be moved to another thread.
class ReadPin {
 public:
  ReadPin();
  ~ReadPin();
  ReadPin(const ReadPin&) = delete;
  ReadPin& operator=(const ReadPin&) = delete;
};

// Frees `object` with `destroy(object)` once no reader pinned before this call is still pinned.
// The object must already be unreachable for readers that pin after this call.
void retire_partition(const void* object, void (*destroy)(const void*));

// Retired objects not yet freed (a count for tests).
size_t retired_partitions_pending();

}  // namespace vimra::index
