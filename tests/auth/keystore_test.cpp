// The credential-store layout: chunking, the marker, stale parts, text
// decoding, and the stored-session checks, on an in-memory backend that can
// be told to fail.
#include <gtest/gtest.h>


#include "api/auth/session.hpp"
#include "infra/keystore.hpp"
#include "rt_run.hpp"

using namespace infra::keystore;
using error::AuthError;

namespace {

// Fails the n-th write (1-based) when asked.
class FlakyBackend : public MemoryBackend {
 public:
  // The write counter goes up before the check and on every write, including the failing one, so
  // `fail_write_at = writes + 2` fails the second write made after that point.
  int fail_write_at = 0;
  int writes = 0;
  std::expected<void, std::string> write(const std::string& account, std::string_view bytes) override {
    if (++writes == fail_write_at) return std::unexpected(std::string("disk on fire"));
    return MemoryBackend::write(account, bytes);
  }
};

}  // namespace

TEST(Marker, Table) {
  struct Row {
    const char* text;
    std::optional<std::size_t> n;
  };
  // Valid counts run from 2 to 64. A single plus sign and leading zeros are accepted. An empty
  // count, a sign other than one plus, trailing space, a capitalised prefix and a count that
  // overflows are all refused.
  const Row rows[] = {{"chunked:2", 2},  {"chunked:64", 64}, {"chunked:+5", 5}, {"chunked:1", {}},
                      {"chunked:65", {}}, {"chunked:", {}},   {"chunked:-2", {}}, {"chunked:2 ", {}},
                      {"chunked:++2", {}}, {"Chunked:2", {}},  {"chunked:002", 2}, {"chunked:99999999999999999999", {}}};
  for (const Row& r : rows) EXPECT_EQ(marker_count(r.text), r.n) << r.text;
}

TEST(Chunking, SplitsAt2560BytesAndRemovesStaleParts) {
  auto backend = std::make_shared<MemoryBackend>();
  CredentialStore store(backend);
  // Exactly 2560 bytes still fits in one entry and is stored as-is; one more byte switches to a
  // marker plus numbered parts starting at #1.
  const std::string exact(2560, 'a');
  ASSERT_TRUE(store.save_blocking(exact));
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{{"active-session", exact}}));

  const std::string over = std::string(2560, 'b') + "c";
  ASSERT_TRUE(store.save_blocking(over));
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{{"active-session", "chunked:2"},
                                                                    {"active-session#1", std::string(2560, 'b')},
                                                                    {"active-session#2", "c"}}));
  EXPECT_EQ(*store.load_blocking(), over);

  const std::string big(2560 * 5, 'd');
  // Five parts plus the marker give six entries. Saving the two-part value afterwards must delete
  // parts #3 to #5, or they would linger beside the new marker.
  ASSERT_TRUE(store.save_blocking(big));
  EXPECT_EQ(backend->entries().size(), 6u);
  ASSERT_TRUE(store.save_blocking(over));
  EXPECT_EQ(backend->entries().size(), 3u);  // parts 3..5 went away
  ASSERT_TRUE(store.save_blocking("short"));
  EXPECT_EQ(backend->entries(), (std::map<std::string, std::string>{{"active-session", "short"}}));

  // 64 parts of 2560 bytes is the largest value that fits. One byte more would need a 65th part,
  // so the save is refused before anything is written and the stored value stays readable.
  const std::string largest(2560 * 64, 'e');
  ASSERT_TRUE(store.save_blocking(largest));
  EXPECT_EQ(*store.load_blocking(), largest);
  EXPECT_EQ(store.save_blocking(largest + "f").error(),
            AuthError::credential_store_unavailable("the session is too large for this credential store"));
  EXPECT_EQ(*store.load_blocking(), largest);  // nothing was written

  ASSERT_TRUE(store.delete_blocking());
  EXPECT_TRUE(backend->entries().empty());
  EXPECT_EQ(*store.load_blocking(), std::nullopt);
  EXPECT_TRUE(store.delete_blocking());  // nothing to delete is fine
}

TEST(Chunking, MarkerLikeDataAndBrokenEntries) {
  auto backend = std::make_shared<MemoryBackend>();
  CredentialStore store(backend);
  // "chunked:1" is not a valid marker, so it is returned as ordinary data instead of being read as
  // one part.
  backend->write("active-session", "chunked:1");
  EXPECT_EQ(*store.load_blocking(), "chunked:1");
  // A marker promising three parts with only two present fails as incomplete; once #3 exists the
  // parts join in index order.
  backend->write("active-session", "chunked:3");
  backend->write("active-session#1", "a");
  backend->write("active-session#2", "b");
  EXPECT_EQ(store.load_blocking().error(), AuthError::credential_store_unavailable("the stored session is incomplete"));
  backend->write("active-session#3", "c");
  EXPECT_EQ(*store.load_blocking(), "abc");
}

TEST(Chunking, AFailedPartWriteKeepsThePreviousMarker) {
  auto backend = std::make_shared<FlakyBackend>();
  CredentialStore store(backend);
  // The first save takes four writes, three parts and the marker. The new save's second write
  // fails, after its first part has overwritten #1, and the marker is still "chunked:3", so it had
  // not been rewritten yet.
  const std::string first(2560 * 3, 'x');
  ASSERT_TRUE(store.save_blocking(first));
  backend->fail_write_at = backend->writes + 2;
  const auto failed = store.save_blocking(std::string(2560 * 2, 'y'));
  EXPECT_EQ(failed.error(), AuthError::credential_store_unavailable("disk on fire"));
  EXPECT_EQ(backend->entries().at("active-session"), "chunked:3");
  // The mix of old and new parts reads back as data that is not the old value.
  EXPECT_NE(*store.load_blocking(), first);
}

TEST(Decoding, Utf8AndUtf16) {
  EXPECT_EQ(decode_text("plain"), "plain");
  // A value with an even length whose bytes decode as UTF-16LE is converted to UTF-8. A surrogate
  // pair combines into one four-byte code point, while an unpaired surrogate or an odd length
  // gives no text.
  EXPECT_EQ(decode_text(std::string("{\0\"\0", 4)), "{\"");
  EXPECT_EQ(decode_text(std::string("\x3d\xd8\x00\xde", 4)), "\xF0\x9F\x98\x80");  // U+1F600 as a pair
  EXPECT_EQ(decode_text(std::string("a\0b", 3)), std::nullopt);                     // odd length
  EXPECT_EQ(decode_text(std::string("\x00\xdc", 2)), std::nullopt);                 // lone low surrogate
  EXPECT_EQ(decode_text(std::string("\x3d\xd8", 2)), std::nullopt);                 // lone high surrogate
  EXPECT_EQ(decode_text("\xff\xfe"), std::nullopt);
  auto backend = std::make_shared<MemoryBackend>();
  CredentialStore store(backend);
  // A stored value that fails decoding surfaces as an error from the store, not as an empty
  // session.
  backend->write("active-session", std::string("a\0b", 3));
  EXPECT_EQ(store.load_blocking().error(), AuthError::credential_store_unavailable("the stored session is not text"));
}

TEST(StoredSession, LoadDiscardsUnusableRecords) {
  auto backend = std::make_shared<MemoryBackend>();
  CredentialStore store(backend);
  // Unparsable JSON, an unsupported version, an empty provider_id or an empty refresh token each
  // make load report "no session" as success, and the stored entries are deleted.
  const char* bad[] = {
      "not json",
      R"({"version":2,"provider_id":"corp","issuer":"i","subject":"s","refresh_token":"r"})",
      R"({"version":1,"provider_id":"","issuer":"i","subject":"s","refresh_token":"r"})",
      R"({"version":1,"provider_id":"corp","issuer":"i","subject":"s","refresh_token":""})",
  };
  for (const char* record : bad) {
    backend->write("active-session", record);
    const auto loaded = authtest::run(api::auth::session::load(store));
    ASSERT_TRUE(loaded.has_value()) << record;
    EXPECT_EQ(*loaded, std::nullopt) << record;
    EXPECT_TRUE(backend->entries().empty()) << record;
  }
  api::auth::Session session;
  session.user = {"corp", "https://op", "alice", "Alice", std::nullopt, std::nullopt};
  session.access_token = "a";
  // A session without a refresh token is not persisted at all. A 3000-character refresh token
  // pushes the serialised record past 2560 bytes, so it is stored in two parts.
  ASSERT_TRUE(authtest::run(api::auth::session::save(store, session)));
  EXPECT_TRUE(backend->entries().empty());  // no refresh token: not kept
  session.refresh_token = std::string(3000, 'r');
  ASSERT_TRUE(authtest::run(api::auth::session::save(store, session)));
  EXPECT_EQ(backend->entries().at("active-session"), "chunked:2");
  const auto loaded = authtest::run(api::auth::session::load(store));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *session.to_stored());
}
