#pragma once
// The names of a local `_versions` folder kept between commits: one whole read of the folder,
// then the folder's change events (inotify) applied in order, so that listing the versions
// above a commit's read version costs a few calls however many versions the folder holds.
// The other folders a due cleanup lists (data, transactions, deletions) are kept the same way
// by the names of their files, so that a cleanup does not read thousands of names again.
//
// Why a kept read is as fresh as a read of the folder: the kernel queues a change event in
// the call that makes the change (create, unlink, rename), before that call returns. The kept
// names are the folder read whole after its watch was set, with every event since applied in
// queue order; an event after the watch was set wins over what the read saw of that name, and
// a name with no event since the watch was set was in the folder throughout. So when a query
// drains the queue, every change another process finished before the drain is in the names,
// as it would be in a read of the folder started then. A full event queue, a folder removed or
// replaced (checked by the folder's device and inode, kept alive by an open descriptor) or a
// file system whose changes may come from elsewhere (network file systems: only the file
// systems on this machine's own disks and in its memory are kept) sends the caller back to
// the whole read. After a fork the child starts afresh: the queue is the parent's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimra-io/object_store.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

// A manifest name of the folder: its version, its name as the folder holds it, its scheme.
struct KeptManifestName {
  uint64_t version = 0;
  std::string name;
  ManifestNamingScheme scheme = ManifestNamingScheme::V1;
};

// The scheme and version of a raw name of the folder `dir`, as the general listing sees it:
// none for a name that is no manifest; a scheme without version for one that does not parse.
struct ClassifiedName {
  ManifestNamingScheme scheme;
  std::optional<uint64_t> version;
};
std::optional<ClassifiedName> classify_versions_entry(const Path& dir, std::string_view raw);

// The kept names of the folder, newest first, read from the folder's kept state at each pull
// (a name removed meanwhile is not yielded, as in a listing of a changing folder).
class KeptVersionsCursor {
 public:
  // The next name below the last one yielded; none at the end.
  std::optional<KeptManifestName> next();

 private:
  friend std::optional<KeptVersionsCursor> open_kept_versions(const std::string& folder);
  uint64_t state_id_ = 0;
  std::optional<std::pair<uint64_t, std::string>> last_;
};

// The kept names of the local folder `folder` (a file-system path of a `_versions` folder),
// fresh as of this call; none when the folder is not kept (see the head of this file) or holds
// what only the general listing treats right (a sub-folder, a name that is no regular file,
// two naming schemes).
std::optional<KeptVersionsCursor> open_kept_versions(const std::string& folder);

// Every kept name of the folder at once, newest first, in one hold of the lock (as a cursor
// pulled to its end would yield them, without looking each one up again).
std::optional<std::vector<KeptManifestName>> kept_manifest_names(const std::string& folder);

// The temporary manifests (names starting ".tmp") of the kept local `_versions` folder
// `folder`, as fresh as a read of it now; none when it is not kept, as for open_kept_versions.
std::optional<std::vector<std::string>> kept_temporary_manifests(const std::string& folder);

// The names of the files of the local folder `folder` that `wanted` keeps (all without it),
// kept the same way from the folder's change events, as fresh as a read of it now and without
// the store's staging files, as its listing shows them. None when the folder is not kept or
// holds anything but regular files (a sub-folder, a link): the general listing then decides.
std::optional<std::vector<std::string>> kept_file_names(const std::string& folder,
                                                        const std::function<bool(std::string_view)>& wanted = {});
// Starts keeping the names of the files of `folder` (when it can be kept), as kept_file_names
// would, without handing them out.
void keep_file_names(const std::string& folder);

// A kept folder's state as a reader last saw it: which keeping of the folder (a folder read
// whole again is another) and how many changes it had applied.
struct KeptFolderPoint {
  uint64_t folder = 0;
  uint64_t generation = 0;
  bool operator==(const KeptFolderPoint&) const = default;
};
// One change to a kept folder's names: a name that came or went.
struct FolderChange {
  bool added = false;
  std::string name;
};
template <typename Name>
struct KeptChange {
  bool added = false;
  Name name;
};
// What changed in a kept folder since a point, in the order of the changes (`whole` false), or
// every name it holds now as added (`whole` true: no point given, the folder kept afresh since,
// or more changed than the folder remembers); applied in order to the names at the point, the
// changes give the names as fresh as a read of the folder now. `point` is the state given.
template <typename Name>
struct KeptChanges {
  KeptFolderPoint point;
  bool whole = true;
  std::vector<KeptChange<Name>> changes;
};
// The manifests of the kept local `_versions` folder `folder` that came or went since `since`
// (a whole answer newest first); none when it is not kept, as for open_kept_versions.
std::optional<KeptChanges<KeptManifestName>> kept_manifest_changes(const std::string& folder,
                                                                    std::optional<KeptFolderPoint> since);
// The files of the kept local folder `folder` (staging files left out, as kept_file_names) that
// came or went since `since`; none when it is not kept or holds anything but regular files.
std::optional<KeptChanges<std::string>> kept_file_changes(const std::string& folder,
                                                          std::optional<KeptFolderPoint> since);

// The environment's say on keeping folders, read when the first folder is kept.
struct KeptVersionsSettings {
  std::optional<std::string> kept_versions_text = {};  // VIMRA_KEPT_VERSIONS
  static KeptVersionsSettings from_process();
  // On unless the text is "0".
  bool enabled() const;
};

// Whether folders are kept (KeptVersionsSettings at first use); tests and benches switch it.
bool kept_versions_enabled();
void set_kept_versions_enabled(bool enabled);
// How many whole reads of folders the kept reads made so far (tests).
uint64_t kept_versions_whole_reads();

}  // namespace vimra::table_format
