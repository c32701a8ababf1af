// Damaged data-file records: flips, cuts and splices give a record or an error, never a
// crash or a read outside the bytes (run under ASan in CI).
#include <gtest/gtest.h>

#include <random>

#include "vimra-core/tests/support/damage.h"
#include "vimra-encoding/encodings.pb.h"
#include "vimra-file/file.pb.h"
#include "vimra-file/schema_message.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-io/proto_debug.h"

namespace vimra::datafile {
namespace {

using test_support::damage;

// Starts from two valid records, a schema with one struct and three children and a column whose
// encodings are nested several messages deep, so that damage can land on names, ids, lengths and
// inner messages.
TEST(RecordCorruption, DescriptorsAndColumnMetadata) {
  vimra::file::FileDescriptor fd;
  fd.set_length(100);
  for (int i = 0; i < 4; ++i) {
    vimra::file::Field& f = *fd.mutable_schema()->add_fields();
    f.set_name("f" + std::to_string(i));
    f.set_id(i);
    f.set_parent_id(i == 0 ? -1 : 0);
    f.set_logical_type(i == 0 ? "struct" : "int32");
    (*f.mutable_metadata())["k"] = "v";
  }
  vimra::encodings::ArrayEncoding page;
  page.mutable_nullable()->mutable_some_nulls()->mutable_values()->mutable_flat()->set_bits_per_value(32);
  vimra::file::ColumnMetadata column;
  column.mutable_encoding()->mutable_direct()->set_encoding(io::encode_any(page));
  column.add_pages()->mutable_encoding()->mutable_direct()->set_encoding(io::encode_any(page));
  column.add_buffer_offsets(64);
  column.add_buffer_sizes(8);

  std::string good_fd = fd.SerializeAsString();
  std::string good_column = column.SerializeAsString();
  // The fixed seed gives the same random sequence on every run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(14);
  for (int round = 0; round < 3000; ++round) {
    auto d = io::decode_record<vimra::file::FileDescriptor>(damage(good_fd, rng));
    // Damage may still leave a decodable record, with odd ids or parents for instance. Such
    // survivors go on to schema conversion and printing, where an error is as good a result as a
    // value.
    if (d) {
      auto s = schema_from_message(d->schema());
      (void)io::record_debug_text(*d);
    }
    auto c = io::decode_record<vimra::file::ColumnMetadata>(damage(good_column, rng));
    if (c) {
      // The page encoding is opaque bytes to the outer decode, so damage inside it only shows when
      // the Any is unpacked. A page that lost its encoding yields empty bytes here.
      for (const auto& p : c->pages()) (void)io::unpack_any<vimra::encodings::ArrayEncoding>(p.encoding().direct().encoding());
      (void)io::record_debug_text_pretty(*c);
    }
  }
}

}  // namespace
}  // namespace vimra::datafile
