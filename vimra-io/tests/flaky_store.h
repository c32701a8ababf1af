#pragma once
// A store client over an in-memory store that counts requests and fails on demand: the
// next N requests fail, or the next N bodies fail after a successful request. Stands in
// for a remote store whose connections drop.

#include <atomic>
#include <new>
#include <memory>

#include "platform/objstore/memory.h"

namespace vimra::io::testing {

class FlakyStore final : public objstore::ObjectStore {
 public:
  std::shared_ptr<objstore::InMemory> target = objstore::InMemory::make();
  std::atomic<int> gets{0}, heads{0}, puts{0}, multiparts{0}, parts{0}, completes{0};
  // The next N part transfers fail with this error.
  std::atomic<int> fail_parts{0};
  // Part uploads handed out and not yet run or dropped.
  std::atomic<int> outstanding_parts{0};
  objstore::Error part_error = objstore::Error::generic("Flaky", "Connection reset by peer (os error 104)");
  std::atomic<int> fail_requests{0}, fail_bodies{0};
  // The next N gets throw, as a client out of memory does.
  std::atomic<int> throw_gets{0};
  objstore::ErrorKind fail_kind = objstore::ErrorKind::Generic;
  bool drop_e_tags = false;

  objstore::Error failure(const char* what) const {
    return fail_kind == objstore::ErrorKind::Generic ? objstore::Error::generic("Flaky", what)
                                                     : objstore::Error(fail_kind, what);
  }
  bool take(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

  std::string display() const override { return "Flaky"; }
  objstore::Result<void> sync_folder(const objstore::Path& l) override { return target->sync_folder(l); }
  objstore::Result<void> sync_contents(const objstore::Path& l) override { return target->sync_contents(l); }
  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& l, objstore::Bytes b,
                                                 const objstore::PutOptions& o) override {
    ++puts;
    if (take(fail_requests)) return std::unexpected(failure("put failed"));
    auto r = target->put_opts(l, std::move(b), o);
    if (r && drop_e_tags) r->e_tag.reset();
    return r;
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& l, const objstore::PutMultipartOptions& o) override {
    ++multiparts;
    if (take(fail_requests)) return std::unexpected(failure("create upload failed"));
    auto up = target->put_multipart_opts(l, o);
    if (!up) return up;
    return std::unique_ptr<objstore::MultipartUpload>(new Upload(this, std::move(*up)));
  }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& l, const objstore::GetOptions& o) override {
    ++gets;
    if (take(throw_gets)) throw std::bad_alloc();
    if (take(fail_requests)) return std::unexpected(failure("request failed"));
    auto r = target->get_opts(l, o);
    if (!r || !take(fail_bodies)) return r;
    return objstore::GetResult(r->meta(), r->range_start(), r->range_end(), [n = gets.load()]() -> objstore::Result<objstore::Bytes> {
      return std::unexpected(objstore::Error::generic("Flaky", "body failed " + std::to_string(n)));
    });
  }
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& l) override {
    ++heads;
    if (take(fail_requests)) return std::unexpected(failure("head failed " + std::to_string(heads.load())));
    return target->head(l);
  }
  objstore::Result<void> delete_object(const objstore::Path& l) override { return target->delete_object(l); }
  objstore::ListStream list(const std::optional<objstore::Path>& p) override { return target->list(p); }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<objstore::Path>& p) override {
    return target->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const objstore::Path& f, const objstore::Path& t) override { return target->copy(f, t); }
  objstore::Result<void> copy_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    return target->copy_if_not_exists(f, t);
  }

 private:
  objstore::Error failure(const std::string& what) const { return failure(what.c_str()); }

  class Upload final : public objstore::MultipartUpload {
   public:
    Upload(FlakyStore* store, std::unique_ptr<objstore::MultipartUpload> target)
        : store_(store), target_(std::move(target)) {}
    std::string debug_string() const override { return "FlakyUpload"; }
    PartUpload put_part(objstore::Bytes data) override {
      auto inner = target_->put_part(std::move(data));
      // A part runs detached from the writer and may outlive it; the guard lets a test
      // wait until every part it started is gone before the store goes away.
      ++store_->outstanding_parts;
      std::shared_ptr<void> guard(nullptr, [store = store_](void*) { --store->outstanding_parts; });
      return [store = store_, inner, guard]() -> objstore::Result<void> {
        ++store->parts;
        if (store->take(store->fail_parts)) return std::unexpected(store->part_error);
        return inner();
      };
    }
    objstore::Result<objstore::PutResult> complete() override {
      ++store_->completes;
      return target_->complete();
    }
    objstore::Result<void> abort() override { return target_->abort(); }

   private:
    FlakyStore* store_;
    std::unique_ptr<objstore::MultipartUpload> target_;
  };
};

}  // namespace vimra::io::testing
