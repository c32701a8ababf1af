/*
 * Passes object store calls through to a shared target, with a place for a span around the start
 * of each part upload. put_multipart_opts is the one store call whose result changes: a successful
 * upload comes back inside a TracedMultipartUpload, which is the sole owner of the inner upload.
 * From then on parts, completion and abort go through that wrapper to the target's upload.
 */
#pragma once
// TracedObjectStore: the decorator the registry puts around every client it builds; the
// hook where per-operation tracing spans attach. Spans are disabled in this system, so it
// forwards every call and result unchanged and wraps multipart uploads it starts.

#include <memory>
#include <string>

#include "platform/objstore/object_store.h"

namespace vimra::io {

// A span of the tracing facility. Spans are compiled out in this system: every span is the
// empty one, which records nothing; entering or leaving it does nothing.
class Span {
 public:
  // The same as a default-constructed span: the class has no state, so copies are interchangeable.
  static Span none() { return Span(); }
  bool is_none() const { return true; }
  std::string debug_string() const { return "Span { none: true }"; }
};

class TracedMultipartUpload final : public objstore::MultipartUpload {
 public:
  // Takes ownership of target, which must not be null: the other methods dereference it without a
  // check.
  TracedMultipartUpload(Span write_span, std::unique_ptr<objstore::MultipartUpload> target)
      : target_(std::move(target)), write_span_(write_span) {}
  std::string debug_string() const override {
    return "TracedMultipartUpload { write_span: " + write_span_.debug_string() + ", target: " + target_->debug_string() +
           " }";
  }
  // Each part's upload runs inside a copy of the write span.
  PartUpload put_part(objstore::Bytes data) override {
    // The named local lives until the function returns, so it covers the call that starts the part
    // but not work the returned PartUpload does later. An unnamed temporary would end at its own
    // semicolon, before the call.
    [[maybe_unused]] const Span entered = write_span_;
    return target_->put_part(std::move(data));
  }
  // Runs outside the write span, unlike put_part; the same holds for abort.
  objstore::Result<objstore::PutResult> complete() override { return target_->complete(); }
  objstore::Result<void> abort() override { return target_->abort(); }

 private:
  // Members go in reverse order: the span is dropped before the upload.
  std::unique_ptr<objstore::MultipartUpload> target_;
  Span write_span_;
};

// Operations go to the target's method of the same name, even where one could be built from
// others, such as get_ranges from get_range, so the target's own way of doing each stays in
// effect. An operation added to ObjectStore needs a forwarder here too; a base class default, if
// there is one, would otherwise hide the target's override.
class TracedObjectStore final : public objstore::ObjectStore {
 public:
  explicit TracedObjectStore(std::shared_ptr<objstore::ObjectStore> target) : target_(std::move(target)) {}
  // The reference is valid only while this store lives; copy the pointer to keep the target
  // longer.
  const std::shared_ptr<objstore::ObjectStore>& target() const { return target_; }

  std::string display() const override { return "TracedObjectStore(" + target_->display() + ")"; }
  std::string debug_string() const override { return "TracedObjectStore { target: " + target_->debug_string() + " }"; }

  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& l, objstore::Bytes b,
                                                 const objstore::PutOptions& o) override {
    return target_->put_opts(l, std::move(b), o);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& l, const objstore::PutMultipartOptions& o) override {
    // A failure returns here with the target's error, so a wrapper is built only around an upload
    // that was started.
    auto up = VIMRA_TRY(target_->put_multipart_opts(l, o));
    return std::unique_ptr<objstore::MultipartUpload>(new TracedMultipartUpload(Span::none(), std::move(up)));
  }
  objstore::Result<void> sync_folder(const objstore::Path& l) override { return target_->sync_folder(l); }
  objstore::Result<void> sync_contents(const objstore::Path& l) override { return target_->sync_contents(l); }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& l, const objstore::GetOptions& o) override {
    return target_->get_opts(l, o);
  }
  objstore::Result<objstore::Bytes> get_range(const objstore::Path& l, uint64_t s, uint64_t e) override {
    return target_->get_range(l, s, e);
  }
  objstore::Result<std::vector<objstore::Bytes>> get_ranges(
      const objstore::Path& l, std::span<const std::pair<uint64_t, uint64_t>> r) override {
    return target_->get_ranges(l, r);
  }
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& l) override { return target_->head(l); }
  objstore::Result<void> delete_object(const objstore::Path& l) override { return target_->delete_object(l); }
  objstore::Stream<objstore::Path> delete_stream(objstore::Stream<objstore::Path> s) override {
    return target_->delete_stream(std::move(s));
  }
  objstore::ListStream list(const std::optional<objstore::Path>& p) override { return target_->list(p); }
  objstore::ListStream list_filtered(const std::optional<objstore::Path>& p, objstore::ListFilter f) override {
    return target_->list_filtered(p, std::move(f));
  }
  objstore::ListStream list_with_offset(const std::optional<objstore::Path>& p, const objstore::Path& o) override {
    return target_->list_with_offset(p, o);
  }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<objstore::Path>& p) override {
    return target_->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const objstore::Path& f, const objstore::Path& t) override { return target_->copy(f, t); }
  objstore::Result<void> rename(const objstore::Path& f, const objstore::Path& t) override {
    return target_->rename(f, t);
  }
  objstore::Result<void> copy_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    // The existence check and the write are left together to the target; a head followed by a copy
    // here would open a gap in which another writer could create t.
    return target_->copy_if_not_exists(f, t);
  }
  objstore::Result<void> rename_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    return target_->rename_if_not_exists(f, t);
  }
  objstore::Result<void> rename_if_not_exists_opts(const objstore::Path& f, const objstore::Path& t,
                                                   const objstore::RenameOptions& o) override {
    return target_->rename_if_not_exists_opts(f, t, o);
  }

 private:
  std::shared_ptr<objstore::ObjectStore> target_;
};

}  // namespace vimra::io
