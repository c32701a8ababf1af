/*
 * A file is written through a writer that stores its schema, then reopened from the path alone and
 * compared with what went in. The schema carries shifted field ids, dictionary values and
 * metadata, some of it added after the rows, so the reader has to recover them all from the file.
 * A second file with the same rows but no stored schema must be refused.
 */
#include "vimra-table/self_describing.h"

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"

namespace vimra::table_format {
namespace {

// A file written with its schema opens from that schema alone, dictionary values loaded.
TEST(SelfDescribing, FilesOpenFromTheSchemaTheyKeep) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  auto values = arrow::StringArray::from_vector({"x", "y"});
  auto dict_type = arrow::dictionary(arrow::int8(), arrow::utf8());
  // Field ids that start at 3.
  auto arrow_schema = arrow::schema({arrow::field("d", dict_type, false), arrow::field("n", arrow::int64(), false),
                                     arrow::field("v", arrow::fixed_size_list(arrow::float32(), 2), false)});
  Schema schema = Schema::try_from_arrow(*arrow_schema).value();
  // The shift makes ids differ from column positions, so code that mixed the two up would not find
  // its columns.
  for (Field& f : schema.fields) f.id += 3;
  // The Arrow type names only the key and value types. The values themselves have to be set on the
  // field before the writer gets the schema.
  schema.fields[0].set_dictionary_values(values);
  schema.metadata["vimra:kind"] = "scratch";
  io::Path path = io::Path::from(dir.path() + "/self.vimra");
  auto writer = v1_file_writer(*store, path, schema).value();
  auto keys = arrow::DictionaryArray::try_new(arrow::Int8Array::from_vector({1, 0, 1}), values).value();
  // Six floats in lists of two make three rows, the same count as the keys and the integers.
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector({1, 2, 3, 4, 5, 6}), 2).value();
  auto batch = arrow::RecordBatch::try_new(schema.to_arrow(), {keys, arrow::Int64Array::from_vector({7, 8, 9}), vectors}).value();
  ASSERT_TRUE(writer.write(std::vector{batch}));
  writer.add_metadata("added", "after the rows");
  ASSERT_EQ(writer.finish().value(), 3u);

  VimraCache cache = VimraCache::with_capacity(1 << 20);
  auto reader = open_self_describing_file(*store, path, &cache).value();
  // The comparison uses the writer's schema and not the local one, so whatever the writer set on
  // its fields is part of the match.
  Schema want = writer.schema();
  EXPECT_EQ(reader.schema().metadata.at("added"), "after the rows");
  EXPECT_EQ(reader.schema().fields, want.fields);
  auto back = reader.read_batch(0, io::ReadBatchParams::full(), reader.schema()).value();
  for (size_t c = 0; c < batch.num_columns(); ++c) {
    // The keys 1, 0, 1 read as y, x, y only if the dictionary values were loaded on open.
    EXPECT_TRUE(back.column(c)->equals(*batch.column(c))) << back.column(c)->debug_string();
  }

  // A file written without a schema of its own is refused by name.
  io::Path bare = io::Path::from(dir.path() + "/bare.vimra");
  // This writer takes the schema to lay out the columns, but the finished file holds no manifest
  // to open it from.
  datafile::v1::FileWriter plain(store->create(bare).value(), schema);
  ASSERT_TRUE(plain.write(std::vector{batch}));
  ASSERT_TRUE(plain.finish());
  auto refused = open_self_describing_file(*store, bare, &cache);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(refused.error().to_string().find("Attempt to open file at " + bare.as_str() +
                                             " as self-describing but it did not contain a manifest"),
            std::string::npos);
}

}  // namespace
}  // namespace vimra::table_format
