/*
 * Checks that a tag created, moved or deleted through one handle is seen at once through another,
 * though one handle comes from a checkout of version 1 and the other from the latest version.
 */
#include "vimradb/table_tags.h"

#include <gtest/gtest.h>

#include "vimra/tests/fragment_fixtures.h"

namespace vimradb {
namespace {

using namespace vimra::testing_fixtures;

TEST(TableTags, HandlesShareTheDatasetsTags) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 3)}});
  // Commits version 2 on top of version 1, so the tag has a second version to move to.
  t.table.commit(vimra::op::Append{t.write({rows(3, 2)})});
  vimra::Dataset latest = t.open();
  // A handle taken from a dataset pinned at an older version acts on the same location.
  auto pinned = latest.checkout_version(vimra::Ref::version(1));
  ASSERT_TRUE(pinned);
  TableTagsHandle first(*pinned);
  ASSERT_TRUE(first.create("release", 1));
  TableTagsHandle second(latest);
  auto listed = second.list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at("release").version, 1u);

  ASSERT_TRUE(second.update("release", 2));
  EXPECT_EQ(first.get_version("release").value(), 2u);
  // The name is still taken, now at version 2, so create fails where update succeeded.
  auto clash = first.create("release", 1);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), VimraDBError::Kind::Vimra);
  ASSERT_TRUE(first.delete_("release"));
  // Looking up a deleted tag yields an error that names the tag, not an empty value.
  auto gone = second.get_version("release");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("tag release does not exist"), std::string::npos) << gone.error().to_string();
}

}  // namespace
}  // namespace vimradb
