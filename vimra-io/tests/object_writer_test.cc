#include "vimra-io/object_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <mutex>

#include "vimra-io/tests/flaky_store.h"

namespace vimra::io {
namespace {

// A clock whose sleeps return at once and are recorded: retry delays cost no time.
class InstantClock final : public rt::Clock {
 public:
  rt::Instant now() const override { return rt::Instant{} + std::chrono::hours(1); }
  rt::WallTime wall_now() const override { return rt::WallTime{}; }
  void sleep_until(rt::Instant deadline) override {
    std::lock_guard lock(mu);
    slept.push_back(deadline - now());
  }
  std::mutex mu;
  std::vector<rt::Duration> slept;
};

struct Fixture {
  std::shared_ptr<testing::FlakyStore> flaky = std::make_shared<testing::FlakyStore>();
  ObjectStoreRef store;
  InstantClock clock;
  Fixture() {
    store = std::make_shared<ObjectStore>();
    store->inner = flaky;
    store->scheme = "memory";
  }
  // Parts still running after their writer gave up use this fixture's store and clock;
  // wait for them, or they would land in the next test's fixture.
  ~Fixture() {
    for (int i = 0; i < 60000 && flaky->outstanding_parts.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::unique_ptr<ObjectWriter> writer(uint64_t part = 8, uint64_t concurrency = 2, uint16_t resets = 20) {
    return ObjectWriter::make(*store, Path::from("obj"), {part, concurrency, resets, &clock}).value();
  }
  std::string stored() { return flaky->target->get(Path::from("obj"))->bytes()->to_string(); }
};

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ObjectWriterTest, SmallObjectsAreOnePlainPut) {
  for (size_t n : {0, 1, 7}) {
    Fixture f;
    auto w = f.writer(8);
    std::string body(n, 'x');
    ASSERT_TRUE(w->write_all(as_bytes(body)));
    EXPECT_EQ(w->tell(), n);
    auto r = w->shutdown();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size, n);
    EXPECT_TRUE(r->e_tag.has_value());
    EXPECT_EQ(f.flaky->puts.load(), 1) << n;
    EXPECT_EQ(f.flaky->multiparts.load(), 0) << n;
    EXPECT_EQ(f.stored(), body);
  }
}

TEST(ObjectWriterTest, FullBuffersBecomeParts) {
  Fixture f;
  auto exact = f.writer(8);
  ASSERT_TRUE(exact->write_all(as_bytes("12345678")));
  ASSERT_TRUE(exact->shutdown());
  EXPECT_EQ(f.flaky->multiparts.load(), 1);
  EXPECT_EQ(f.flaky->parts.load(), 1);
  EXPECT_EQ(f.flaky->completes.load(), 1);
  EXPECT_EQ(f.flaky->puts.load(), 0);

  // Constant-size parts keep every part at the initial size (otherwise the second part
  // would already be 5 MiB).
  Fixture g;
  g.store->use_constant_size_upload_parts = true;
  auto w = g.writer(8, 2);
  std::string body;
  for (int i = 0; i < 50; ++i) body += static_cast<char>('a' + i % 26);
  // A write bigger than the free space is taken in part.
  auto first = w->write_some(as_bytes(body));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 8u);
  ASSERT_TRUE(w->write_all(as_bytes(body).subspan(8)));
  EXPECT_EQ(w->tell(), 50u);
  auto r = w->shutdown();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size, 50u);
  EXPECT_EQ(g.stored(), body);
  EXPECT_EQ(g.flaky->parts.load(), 7);  // six full parts and the rest
}

TEST(ObjectWriterTest, PartSizesGrowEveryHundredParts) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t idx;
    uint64_t want;
  };
  for (auto c : {Case{0, 5 * MiB}, Case{99, 5 * MiB}, Case{100, 10 * MiB}, Case{199, 10 * MiB}, Case{200, 15 * MiB}}) {
    EXPECT_EQ(next_part_size(c.idx, 5 * MiB, false), c.want) << c.idx;
  }
  EXPECT_EQ(next_part_size(100, 64 * MiB, false), 64 * MiB);
  EXPECT_EQ(next_part_size(500, 5 * MiB, true), 5 * MiB);
}

TEST(ObjectWriterTest, ConnectionResetsAreResentUntilTheBudgetIsSpent) {
  {
    // 20 resets over the writer's life are tolerated, whichever parts they hit.
    Fixture f;
    f.store->use_constant_size_upload_parts = true;
    f.flaky->fail_parts = 20;
    auto w = f.writer(4, 2, 20);
    std::string body(40, 'r');
    ASSERT_TRUE(w->write_all(as_bytes(body)));
    auto r = w->shutdown();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.stored(), body);
    ASSERT_EQ(f.clock.slept.size(), 20u);
    for (auto d : f.clock.slept) {
      EXPECT_GE(d, std::chrono::milliseconds(2000));
      EXPECT_LE(d, std::chrono::milliseconds(7999));
    }
  }
  {
    // The 21st ends the upload.
    Fixture f;
    f.store->use_constant_size_upload_parts = true;
    f.flaky->fail_parts = 21;
    auto w = f.writer(4, 2, 20);
    std::string body(40, 'r');
    auto wrote = w->write_all(as_bytes(body));
    auto r = wrote ? w->shutdown() : Result<WriteResult>(std::unexpected(VimraError::io(box_error(wrote.error()))));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Hit max retries (20) for connection reset"), std::string::npos) << r.error();
  }
  {
    Fixture f;
    f.flaky->fail_parts = 1;
    auto w = f.writer(4, 2, 0);
    // The failed part may surface in the write that started it or at shutdown.
    auto wrote = w->write_all(as_bytes("abcd"));
    std::string text = "no error";
    if (!wrote) {
      EXPECT_EQ(wrote.error().kind(), IoErrorKind::ConnectionReset);
      text = wrote.error().to_string();
    } else if (auto r = w->shutdown(); !r) {
      text = r.error().to_string();
    }
    // The message, then the error the store reported under its generic wrapper.
    EXPECT_NE(text.find("Hit max retries (0) for connection reset: Connection reset by peer (os error 104)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Generic Flaky error"), std::string::npos) << text;
    EXPECT_EQ((ConnectionResetError{"m", "s"}.debug_string()), "ConnectionResetError { message: \"m\", source: \"s\" }");
  }
  {
    // The same words inside a not-found error are not a connection reset.
    Fixture f;
    f.flaky->fail_parts = 1;
    f.flaky->part_error = objstore::Error(objstore::ErrorKind::NotFound, "connection reset by peer");
    auto w = f.writer(4, 2, 20);
    auto wrote = w->write_all(as_bytes("abcd"));
    EXPECT_FALSE(wrote && w->shutdown());
    EXPECT_TRUE(f.clock.slept.empty());
  }
}

TEST(ObjectWriterTest, StoreFailuresEndTheWrite) {
  Fixture f;
  f.flaky->fail_requests = 1;  // the plain put
  auto w = f.writer(8);
  ASSERT_TRUE(w->write_all(as_bytes("abc")));
  auto r = w->shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(r.error().to_string().find("failed to shutdown object writer for obj: Generic Flaky error: put failed"),
            std::string::npos)
      << r.error();

  Fixture g;
  g.flaky->fail_requests = 1;  // creating the multipart upload
  auto w2 = g.writer(4);
  EXPECT_FALSE(w2->write_all(as_bytes("abcdefgh")));
}

// A store's failure reaches the caller whole: the writer's I/O error of the kind the write
// gives it wraps the store's error, and shutdown's IO error carries that I/O error.
TEST(ObjectWriterTest, AStoresFailureKeepsItsKindThroughTheWriter) {
  struct Case {
    const char* name;
    size_t bytes;  // written into a writer of 4-byte parts
    bool fail_part;
    objstore::ErrorKind store_kind;
    IoErrorKind io_kind;
  };
  const Case cases[] = {
      {"plain put", 3, false, objstore::ErrorKind::PermissionDenied, IoErrorKind::Other},
      {"creating the upload", 8, false, objstore::ErrorKind::Precondition, IoErrorKind::Other},
      {"a part", 8, true, objstore::ErrorKind::NotFound, IoErrorKind::NotFound},
      {"a part, otherwise", 8, true, objstore::ErrorKind::Unauthenticated, IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.fail_part) {
      f.flaky->fail_parts = 1;
      f.flaky->part_error = objstore::Error(c.store_kind, "denied");
    } else {
      f.flaky->fail_requests = 1;
      f.flaky->fail_kind = c.store_kind;
    }
    auto w = f.writer(4, 1);
    auto wrote = w->write_all(as_bytes(std::string(c.bytes, 'k')));
    auto r = wrote ? w->shutdown() : Result<WriteResult>(std::unexpected(VimraError::io(box_error(wrote.error()))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
    ASSERT_NE(r.error().source(), nullptr);
    const IoError* io = r.error().source()->as<IoError>();
    ASSERT_NE(io, nullptr) << r.error();
    EXPECT_EQ(io->kind(), c.io_kind);
    ASSERT_NE(io->source(), nullptr);
    const objstore::Error* store = io->source()->as<objstore::Error>();
    ASSERT_NE(store, nullptr) << r.error();
    EXPECT_EQ(store->kind(), c.store_kind);
    EXPECT_EQ(io->to_string(), store->to_string());
    if (wrote) {
      EXPECT_NE(r.error().to_string().find("failed to shutdown object writer for obj: " + store->to_string()),
                std::string::npos)
          << r.error();
    }
  }
}

// Once a step has failed, the writer never stores what is left of the object: the put took
// its buffer, a failed part is missing from the upload. Closing again, or writing on and
// closing, gives the first error, and no object is stored.
TEST(ObjectWriterTest, AfterAFailureEveryLaterCallGivesTheErrorAndStoresNothing) {
  struct Case {
    const char* name;
    int fail_requests, fail_parts;
    size_t part;
    std::string body;
  };
  for (const Case& c : {Case{"the plain put", 1, 0, 8, "abc"}, Case{"a part of the upload", 0, 1, 4, "abcdefghij"}}) {
    Fixture f;
    f.flaky->fail_requests = c.fail_requests;
    f.flaky->fail_parts = c.fail_parts;
    auto w = f.writer(c.part, 1, 0);
    auto wrote = w->write_all(as_bytes(c.body));
    std::string first = wrote ? std::string() : wrote.error().to_string();
    if (wrote) {
      auto r = w->close();
      ASSERT_FALSE(r) << c.name;
      first = r.error().to_string();
    }
    EXPECT_FALSE(w->write_all(as_bytes("more"))) << c.name;
    for (int again = 0; again < 2; ++again) {
      auto r = w->close();
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), first) << c.name;
    }
    auto shut = w->shutdown();
    ASSERT_FALSE(shut) << c.name;
    EXPECT_NE(shut.error().to_string().find(first), std::string::npos) << c.name << ": " << shut.error();
    EXPECT_FALSE(f.flaky->target->get(Path::from("obj"))) << c.name;
  }
}

// Small objects of a deferred writer are stored by the collector's wait, more of them than
// it runs at once; an object that fills the first buffer is stored by its own shutdown; a
// failed put is the collector's error, with the text a shutdown gives, on every wait.
TEST(ObjectWriterTest, DeferredPutsAreStoredByTheWait) {
  Fixture f;
  auto deferred = std::make_shared<DeferredPuts>();
  const size_t n = DeferredPuts::kInFlight + 2;
  for (size_t i = 0; i < n; ++i) {
    ObjectWriterOptions options{8, 2, 0, &f.clock};
    options.deferred = deferred;
    auto w = ObjectWriter::make(*f.store, Path::from("small-" + std::to_string(i)), options).value();
    ASSERT_TRUE(w->write_all(as_bytes(std::string(i + 1, 'a'))));
    auto r = w->shutdown();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size, i + 1);
    EXPECT_FALSE(r->e_tag.has_value());
  }
  ObjectWriterOptions options{4, 2, 0, &f.clock};
  options.deferred = deferred;
  auto big = ObjectWriter::make(*f.store, Path::from("big"), options).value();
  ASSERT_TRUE(big->write_all(as_bytes("abcdefghij")));
  ASSERT_TRUE(big->shutdown());
  EXPECT_EQ(f.flaky->target->get(Path::from("big"))->bytes()->to_string(), "abcdefghij");
  ASSERT_TRUE(deferred->wait());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(f.flaky->target->get(Path::from("small-" + std::to_string(i)))->bytes()->to_string(),
              std::string(i + 1, 'a'));
  }

  Fixture g;
  auto failing = std::make_shared<DeferredPuts>();
  g.flaky->fail_requests = 1;
  ObjectWriterOptions failing_options{8, 2, 0, &g.clock};
  failing_options.deferred = failing;
  auto w = ObjectWriter::make(*g.store, Path::from("obj"), failing_options).value();
  ASSERT_TRUE(w->write_all(as_bytes("abc")));
  ASSERT_TRUE(w->shutdown());
  for (int i = 0; i < 2; ++i) {
    Status waited = failing->wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(waited.error().to_string().find("failed to shutdown object writer for obj: Generic Flaky error: put failed"),
              std::string::npos)
        << waited.error();
  }
}

TEST(ObjectWriterTest, Put) {
  Fixture f;
  auto empty = f.store->put(Path::from("obj"), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(f.flaky->puts.load(), 1);
}

}  // namespace
}  // namespace vimra::io
