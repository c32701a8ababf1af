#include "vimradb/mirror.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/objstore/local.h"
#include "platform/objstore/memory.h"
#include "vimradb/listing.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;
using objstore::Path;
namespace fs = std::filesystem;

objstore::Bytes bytes_of(std::string_view s) { return objstore::Bytes::copy_of(s); }

// A store that refuses every write, to show a failing secondary stops before the primary.
class RefusingStore final : public objstore::ObjectStore {
 public:
  std::string display() const override { return "Refusing"; }
  objstore::Result<objstore::PutResult> put_opts(const Path&, objstore::Bytes, const objstore::PutOptions&) override {
    return std::unexpected(objstore::Error::not_supported("refused"));
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const Path&, const objstore::PutMultipartOptions&) override {
    return std::unexpected(objstore::Error::not_supported("refused"));
  }
  objstore::Result<objstore::GetResult> get_opts(const Path& p, const objstore::GetOptions&) override {
    return std::unexpected(objstore::Error::not_found(p.as_str(), "none"));
  }
  objstore::Result<void> delete_object(const Path&) override {
    return std::unexpected(objstore::Error::not_supported("refused"));
  }
  objstore::ListStream list(const std::optional<Path>&) override { return {}; }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<Path>&) override { return objstore::ListResult{}; }
  objstore::Result<void> copy(const Path&, const Path&) override { return std::unexpected(objstore::Error::not_supported("refused")); }
  objstore::Result<void> copy_if_not_exists(const Path&, const Path&) override {
    return std::unexpected(objstore::Error::not_supported("refused"));
  }
};

TEST(MirroringObjectStore, RoutesWritesToBothAndReadsToThePrimary) {
  auto primary = objstore::InMemory::make();
  auto secondary = objstore::InMemory::make();
  MirroringObjectStore m(primary, secondary);
  auto has = [](objstore::ObjectStore& s, const std::string& p) { return s.head(Path::from(p)).has_value(); };

  ASSERT_TRUE(m.put(Path::from("t.vimra/data/a.vimra"), bytes_of("data")));
  EXPECT_TRUE(has(*primary, "t.vimra/data/a.vimra"));
  EXPECT_TRUE(has(*secondary, "t.vimra/data/a.vimra"));
  ASSERT_TRUE(m.put(Path::from("t.vimra/_latest.manifest"), bytes_of("m")));
  EXPECT_TRUE(has(*primary, "t.vimra/_latest.manifest"));
  EXPECT_FALSE(has(*secondary, "t.vimra/_latest.manifest"));

  // Only the exact last segment is primary-only.
  EXPECT_TRUE(is_primary_only(Path::from("_latest.manifest")));
  EXPECT_FALSE(is_primary_only(Path::from("x_latest.manifest")));
  EXPECT_FALSE(is_primary_only(Path::from("a/_LATEST.manifest")));
  EXPECT_FALSE(is_primary_only(Path::from("")));

  // Reads and listings never reach the secondary, also for objects only it has.
  ASSERT_TRUE(secondary->put(Path::from("only/secondary"), bytes_of("s")));
  EXPECT_FALSE(m.head(Path::from("only/secondary")));
  EXPECT_FALSE(m.get(Path::from("only/secondary")));
  EXPECT_TRUE(m.list(Path::from("only")).collect()->empty());

  // Copies onto "_latest.manifest" stay on the primary; from it onto another name go to both.
  ASSERT_TRUE(m.copy(Path::from("t.vimra/data/a.vimra"), Path::from("u/_latest.manifest")));
  EXPECT_FALSE(has(*secondary, "u/_latest.manifest"));
  ASSERT_TRUE(secondary->put(Path::from("t.vimra/_latest.manifest"), bytes_of("m")));
  ASSERT_TRUE(m.copy(Path::from("t.vimra/_latest.manifest"), Path::from("u/copy")));
  EXPECT_TRUE(has(*primary, "u/copy"));
  EXPECT_TRUE(has(*secondary, "u/copy"));

  // Deleting an object only the primary has succeeds; missing on both is the primary's error.
  ASSERT_TRUE(primary->put(Path::from("only/primary"), bytes_of("p")));
  EXPECT_TRUE(m.delete_object(Path::from("only/primary")));
  EXPECT_TRUE(m.delete_object(Path::from("t.vimra/_latest.manifest")));

  // Over two folders, whose stores report a missing object.
  TempDir dir;
  fs::create_directories(dir.path() / "p");
  fs::create_directories(dir.path() / "s");
  auto lp = std::make_shared<objstore::LocalFileSystem>(dir.str() + "/p");
  auto ls = std::make_shared<objstore::LocalFileSystem>(dir.str() + "/s");
  MirroringObjectStore local(lp, ls);
  ASSERT_TRUE(lp->put(Path::from("old"), bytes_of("o")));
  EXPECT_TRUE(local.delete_object(Path::from("old")));
  auto gone = local.delete_object(Path::from("nowhere"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), objstore::ErrorKind::NotFound);
}

TEST(MirroringObjectStore, FailuresUploadsAndTexts) {
  auto primary = objstore::InMemory::make();
  MirroringObjectStore refusing(primary, std::make_shared<RefusingStore>());
  EXPECT_FALSE(refusing.put(Path::from("a"), bytes_of("x")));
  EXPECT_FALSE(primary->head(Path::from("a")));
  // Deleting a primary-only object never asks the (refusing) secondary.
  ASSERT_TRUE(primary->put(Path::from("d/_latest.manifest"), bytes_of("x")));
  EXPECT_TRUE(refusing.delete_object(Path::from("d/_latest.manifest")));
  auto up = refusing.put_multipart(Path::from("d/_latest.manifest"));
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)->debug_string().find("MirroringUpload"), std::string::npos);

  auto secondary = objstore::InMemory::make();
  MirroringObjectStore m(primary, secondary);
  auto upload = m.put_multipart(Path::from("big"));
  ASSERT_TRUE(upload);
  EXPECT_TRUE((*upload)->debug_string().starts_with("MirroringUpload { primary: "));
  ASSERT_TRUE((*upload)->put_part(bytes_of("ab"))());
  ASSERT_TRUE((*upload)->put_part(bytes_of("cd"))());
  ASSERT_TRUE((*upload)->complete());
  EXPECT_EQ(primary->head(Path::from("big"))->size, 4u);
  EXPECT_EQ(secondary->head(Path::from("big"))->size, 4u);

  EXPECT_EQ(m.display(), "MirrowingObjectStore\nprimary:\n" + primary->display() + "secondary:\n" + secondary->display());
  EXPECT_TRUE(m.debug_string().starts_with("MirroringObjectStore { primary: "));

  auto wrapper = std::make_shared<MirroringObjectStoreWrapper>(secondary);
  auto patched = patch_with_store_wrapper(std::nullopt, wrapper);
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->store_wrapper, wrapper);
  auto twice = patch_with_store_wrapper(*patched, wrapper);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), VimraDBError::Kind::Other);
  EXPECT_EQ(twice.error().to_string(), "can not patch param because object store is already set");
}

// A database asked for a mirror writes every table file to both folders.
TEST(MirroringObjectStore, ADatabaseMirrorsItsTablesIntoASecondFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "primary");
  fs::create_directories(dir.path() / "mirror");
  auto db = ListingDatabase::connect(
      {"file://" + dir.str() + "/primary?mirroredStore=" + dir.str() + "/mirror", {}, std::nullopt, nullptr});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_NE((*db)->debug_string().find("MirroringObjectStoreWrapper"), std::string::npos);
  auto t = (*db)->create_table({"documents", NewTableData{reader_of(rows({"a", "b"}))}, CreateTableMode::create(), std::nullopt});
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE((*t)->add(reader_of(rows({"c"})), {}));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "primary")) {
    if (!e.is_regular_file()) continue;
    // The secondary takes the same object paths, under its own root.
    auto rel = e.path().relative_path();
    if (e.path().filename() == "_latest.manifest") {
      EXPECT_FALSE(fs::exists(dir.path() / "mirror" / rel)) << rel;
    } else {
      EXPECT_TRUE(fs::exists(dir.path() / "mirror" / rel)) << rel;
      ++files;
    }
  }
  EXPECT_GE(files, 4u);
  auto missing = ListingDatabase::connect({"file://" + dir.str() + "/primary?mirroredStore=" + dir.str() + "/nope", {},
                                           std::nullopt, nullptr});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraDBError::Kind::ObjectStore);
}


// Two writers publish the same version by a conditional rename (how a local commit lands its
// manifest). The one that loses on the primary gets the conflict and leaves the mirror as the
// winner left it: the mirror holds the winner's manifest, not the loser's, and no side copy.
// Puts that only create are decided the same way.
TEST(MirroringObjectStore, ConditionalWritesAreDecidedByThePrimary) {
  TempDir dir;
  fs::create_directories(dir.path() / "p");
  fs::create_directories(dir.path() / "s");
  auto primary = std::make_shared<objstore::LocalFileSystem>(dir.str() + "/p");
  auto secondary = std::make_shared<objstore::LocalFileSystem>(dir.str() + "/s");
  MirroringObjectStore m(primary, secondary);
  const Path target = Path::from("t.vimra/_versions/2.manifest");
  auto body = [](objstore::ObjectStore& s, const Path& p) -> std::string {
    auto got = s.get(p);
    if (!got) return "(missing)";
    auto bytes = got->bytes();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(unreadable)";
  };
  ASSERT_TRUE(m.put(Path::from("t.vimra/_versions/.tmp_2_a"), bytes_of("winner")));
  ASSERT_TRUE(m.rename_if_not_exists(Path::from("t.vimra/_versions/.tmp_2_a"), target));
  ASSERT_TRUE(m.put(Path::from("t.vimra/_versions/.tmp_2_b"), bytes_of("loser")));
  auto lost = m.rename_if_not_exists(Path::from("t.vimra/_versions/.tmp_2_b"), target);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), objstore::ErrorKind::AlreadyExists);
  EXPECT_EQ(body(*primary, target), "winner");
  EXPECT_EQ(body(*secondary, target), "winner");
  // The loser's staging object is still there for its writer to remove; nothing else is.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "s" / "t.vimra" / "_versions")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tmp_2_b", "2.manifest"}));
  // A plain copy-if-absent onto a free name lands on both.
  ASSERT_TRUE(m.copy_if_not_exists(target, Path::from("t.vimra/_versions/3.manifest")));
  EXPECT_EQ(body(*secondary, Path::from("t.vimra/_versions/3.manifest")), "winner");

  // A put that only creates: a leftover in the mirror of an earlier put that failed on the
  // primary does not refuse the name; the primary decides, and the loser changes nothing.
  const Path tag = Path::from("t.vimra/_refs/tags/v1.json");
  ASSERT_TRUE(secondary->put(tag, bytes_of("leftover")));
  const objstore::PutOptions create{objstore::PutMode::create()};
  ASSERT_TRUE(m.put_opts(tag, bytes_of("first"), create));
  auto again = m.put_opts(tag, bytes_of("second"), create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), objstore::ErrorKind::AlreadyExists);
  EXPECT_EQ(body(*primary, tag), "first");
  EXPECT_EQ(body(*secondary, tag), "first");
  std::vector<std::string> tags;
  for (const auto& e : fs::directory_iterator(dir.path() / "s" / "t.vimra" / "_refs" / "tags")) {
    tags.push_back(e.path().filename().string());
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"v1.json"}));
  // The mirror's own name beside the target is short: a long name a store takes is taken.
  const Path long_tag = Path::from("t.vimra/_refs/tags/" + std::string(225, 'a') + ".json");
  ASSERT_TRUE(m.put_opts(long_tag, bytes_of("long"), create)) << "a name of 230 bytes";
  EXPECT_EQ(body(*secondary, long_tag), "long");
}

// A local folder whose renames fail. A real store's rename cannot be made to fail here while
// its copies still work, so this one is made to: everything else is the folder's own.
class NoRenameStore final : public objstore::ObjectStore {
 public:
  explicit NoRenameStore(std::shared_ptr<objstore::ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string display() const override { return "NoRename"; }
  objstore::Result<objstore::PutResult> put_opts(const Path& p, objstore::Bytes b, const objstore::PutOptions& o) override {
    return inner_->put_opts(p, std::move(b), o);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const Path& p, const objstore::PutMultipartOptions& o) override {
    return inner_->put_multipart_opts(p, o);
  }
  objstore::Result<objstore::GetResult> get_opts(const Path& p, const objstore::GetOptions& o) override {
    return inner_->get_opts(p, o);
  }
  objstore::Result<void> delete_object(const Path& p) override { return inner_->delete_object(p); }
  objstore::ListStream list(const std::optional<Path>& p) override { return inner_->list(p); }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<Path>& p) override {
    return inner_->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const Path& f, const Path& t) override { return inner_->copy(f, t); }
  objstore::Result<void> copy_if_not_exists(const Path& f, const Path& t) override { return inner_->copy_if_not_exists(f, t); }
  objstore::Result<void> rename(const Path&, const Path& to) override {
    return std::unexpected(objstore::Error::generic("NoRename", "cannot move onto " + to.as_str()));
  }

 private:
  std::shared_ptr<objstore::ObjectStore> inner_;
};

// Once the primary has taken the name of a conditional write, the mirror ends up holding the
// object even when moving its side copy there fails; where it cannot hold it at all (a folder
// of that name is in the way), the write reports the failure. No side copy stays behind.
TEST(MirroringObjectStore, AFailedMoveOfTheSideCopyIsMendedOrReported) {
  TempDir dir;
  fs::create_directories(dir.path() / "p");
  fs::create_directories(dir.path() / "s");
  auto primary = std::make_shared<objstore::LocalFileSystem>(dir.str() + "/p");
  auto folder = std::make_shared<objstore::LocalFileSystem>(dir.str() + "/s");
  auto body = [](objstore::ObjectStore& s, const Path& p) -> std::string {
    auto got = s.get(p);
    if (!got) return "(missing)";
    auto bytes = got->bytes();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(unreadable)";
  };
  auto mirror_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "s")) {
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir.path() / "s").string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const objstore::PutOptions create{objstore::PutMode::create()};
  {
    SCOPED_TRACE("the move fails: the object is copied there");
    MirroringObjectStore m(primary, std::make_shared<NoRenameStore>(folder));
    ASSERT_TRUE(m.put(Path::from("t.vimra/_versions/.tmp_2"), bytes_of("two")));
    auto renamed = m.rename_if_not_exists(Path::from("t.vimra/_versions/.tmp_2"), Path::from("t.vimra/_versions/2.manifest"));
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    auto put = m.put_opts(Path::from("t.vimra/_refs/tags/v1.json"), bytes_of("tag"), create);
    ASSERT_TRUE(put) << put.error().to_string();
    EXPECT_EQ(body(*folder, Path::from("t.vimra/_versions/2.manifest")), "two");
    EXPECT_EQ(body(*folder, Path::from("t.vimra/_refs/tags/v1.json")), "tag");
    EXPECT_EQ(mirror_names(), (std::vector<std::string>{"t.vimra/_refs/tags/v1.json", "t.vimra/_versions/2.manifest"}));
  }
  {
    SCOPED_TRACE("nothing can be written there: the failure is reported");
    MirroringObjectStore m(primary, folder);
    for (const char* name : {"t.vimra/_versions/3.manifest", "t.vimra/_refs/tags/v2.json"}) {
      fs::create_directories(dir.path() / "s" / name / "in-the-way");
      std::ofstream(dir.path() / "s" / name / "in-the-way" / "file") << "x";
    }
    auto copied = m.copy_if_not_exists(Path::from("t.vimra/_versions/2.manifest"), Path::from("t.vimra/_versions/3.manifest"));
    EXPECT_FALSE(copied);
    auto put = m.put_opts(Path::from("t.vimra/_refs/tags/v2.json"), bytes_of("tag"), create);
    EXPECT_FALSE(put);
    EXPECT_EQ(mirror_names(), (std::vector<std::string>{"t.vimra/_refs/tags/v1.json", "t.vimra/_refs/tags/v2.json/in-the-way/file",
                                                        "t.vimra/_versions/2.manifest",
                                                        "t.vimra/_versions/3.manifest/in-the-way/file"}));
  }
}

}  // namespace
}  // namespace vimradb
