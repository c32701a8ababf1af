/*
 * Reads an empty shuffle through the base interface: partitions have size zero and a successful
 * read yields no stream, up to the largest id, and there is no total loss.
 */
#include "vimra-index/vector/ivf/shuffle_reader.h"

#include <gtest/gtest.h>

namespace vimra::index {
namespace {

TEST(EmptyShuffleReader, EveryPartitionIsEmptyWhateverItsId) {
  std::shared_ptr<ShuffleReader> reader = std::make_shared<EmptyShuffleReader>();
  for (uint64_t id : {uint64_t{0}, uint64_t{255}, UINT64_MAX}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reader->partition_size(id).value(), 0u);
    auto stream = reader->read_partition(id);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->has_value());
  }
  EXPECT_EQ(reader->total_loss(), std::nullopt);
}

}  // namespace
}  // namespace vimra::index
