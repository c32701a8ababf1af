// The shared store suite on the cloud clients, each against its emulator on loopback.

#include "platform/objstore/cloud/tests/emulators.h"
#include "platform/objstore/tests/store_suite.h"

namespace objstore {

// An unmatched name yields a null store, so a backend added to the instantiation below needs its
// own branch here. The temporary directory goes unused.
ObjectStoreRef make_suite_store(const std::string& backend, testing::TempDir&) {
  if (backend == "s3rver") return testing::s3rver_bucket();
  if (backend == "azurite") return testing::azurite_container();
  if (backend == "gcs_on_s3rver") return testing::gcs_on_s3rver();
  if (backend == "oss_on_s3rver") return testing::oss_on_s3rver();
  return nullptr;
}

// Returns the reason a backend falls short on a feature, or nullopt when none is recorded, as for
// azurite whatever the feature.
std::optional<std::string> suite_gap(const std::string& backend, const std::string& feature) {
  // Google's XML API takes S3's wire form: its client runs the suite on s3rver unsigned.
  if (backend == "oss_on_s3rver" && feature == "copy")
    return "s3rver knows x-amz-copy-source, not OSS's x-oss-copy-source (twin: OssWire.SignatureCreateAndCopy)";
  // These gaps are shared by the three clients that run on s3rver. Copy is tested separately above
  // because only the OSS client lacks it.
  if (backend == "s3rver" || backend == "gcs_on_s3rver" || backend == "oss_on_s3rver") {
    if (feature == "suffix_range")
      return "s3rver answers bytes=-n with the object's first bytes (twin: S3Wire.RangedAnswers)";
    if (feature == "create_put")
      return "s3rver ignores If-None-Match, x-goog-if-generation-match and x-oss-forbid-overwrite on PUT (twins: "
             "S3Wire.CreatePut*, GcsWire.BearerCreateConditionAndErrors, OssWire.SignatureCreateAndCopy)";
    if (feature == "get_if_match") return "s3rver ignores If-Match on GET (twin: S3Wire.GetConditions)";
    if (feature == "multipart_abort") return "s3rver lacks AbortMultipartUpload (twin: S3Wire.MultipartAbort*)";
    if (feature == "copy_if_not_exists")
      return "S3 has no create-only copy unless configured (twin: S3Wire.CopyIfNotExists)";
  }
  return std::nullopt;
}

namespace {

// The backend name is used directly in the test name, where GoogleTest accepts only letters,
// digits and underscores, so a name with a dash would not do.
INSTANTIATE_TEST_SUITE_P(Cloud, StoreTest, ::testing::Values("s3rver", "azurite", "gcs_on_s3rver", "oss_on_s3rver"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace objstore
