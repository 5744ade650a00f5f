// The fingerprint store: what `env set` records is read back by `stdio` and masks the value,
// without the value in any readable form on disk; damaged lines are skipped, not fatal.

#include "secrets/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/run.hpp"
#include "secrets/known.hpp"

namespace corvane::secrets {
namespace {

// Besides masking, this checks that the key and fingerprint files are owner read/write only
// (0600), that the directory is owner-only (0700), and that the raw value does not appear in the
// fingerprint file. PIN's four-character value is counted by tooShort() instead of masked(), which
// is why each count is 1.
TEST(Store, RememberedValueIsMaskedAndNotOnDisk) {
  e2e::TempDir dir;
  const auto paths = StorePaths::in(dir.path() + "/conf");
  const std::string value = "s3cr3t-Value-42";
  ASSERT_TRUE(remember(paths, "DB_PASSWORD", value));
  ASSERT_TRUE(remember(paths, "PIN", "1234"));
  EXPECT_EQ(e2e::fileMode(paths.key), 0600);
  EXPECT_EQ(e2e::fileMode(paths.fingerprints), 0600);
  EXPECT_EQ(e2e::fileMode(dir.path() + "/conf"), 0700);
  EXPECT_EQ(e2e::readFile(paths.fingerprints).find(value), std::string::npos);

  KnownSecrets known(dir.path() + "/conf", {}, [] { return std::vector<Plain>{}; });
  auto m = known.current();
  EXPECT_EQ(m->masked(), 1u);
  EXPECT_EQ(m->tooShort(), 1u);
  std::string text = "password is " + value;
  m->maskText(text);
  EXPECT_EQ(text, "password is [secret DB_PASSWORD]");
  EXPECT_EQ(KnownSecrets::countTooShort(paths, {{"U", "short"}, {"V", "long enough"}}), 2u);
}

// ONE reaches KnownSecrets through the store; TWO only through the callback, and the test writes
// the watched file "plain" after pushing to the vector so that the second current() picks it up.
TEST(Store, ValueStagedLaterIsKnownOnNextLook) {
  e2e::TempDir dir;
  const auto paths = StorePaths::in(dir.path());
  std::vector<Plain> plain;
  KnownSecrets known(dir.path(), {dir / "plain"}, [&] { return plain; });
  std::string a = "first-value-1 second-value-2";
  known.current()->maskText(a);
  // Nothing is known yet, so the text comes back unchanged.
  EXPECT_EQ(a, "first-value-1 second-value-2");

  ASSERT_TRUE(remember(paths, "ONE", "first-value-1"));
  plain.push_back({"TWO", "second-value-2"});
  e2e::writeFile(dir / "plain", "changed");
  known.current()->maskText(a);
  EXPECT_EQ(a, "[secret ONE] [secret TWO]");
}

// The rewritten file holds three damaged lines: one that is not JSON, a record with only a name
// and a length-only form, and the good line cut in half. Loading keeps the one intact record and
// counts the other three instead of failing.
TEST(Store, DamagedLinesAreSkipped) {
  e2e::TempDir dir;
  const auto paths = StorePaths::in(dir.path());
  ASSERT_TRUE(remember(paths, "GOOD", "a-good-value"));
  const std::string good = e2e::readFile(paths.fingerprints);
  e2e::writeFile(paths.fingerprints,
                 "not json\n" + good + R"({"name":"X","forms":[{"length":3}]})" + "\n" +
                     good.substr(0, good.size() / 2),
                 0600);
  auto fps = loadFingerprints(paths.fingerprints);
  ASSERT_TRUE(fps);
  ASSERT_EQ(fps->known.size(), 1u);
  EXPECT_EQ(fps->known[0].name, "GOOD");
  EXPECT_EQ(fps->damaged, 3u);
}

// A name with embedded quotes and a value short enough to set too_short must both survive
// encodeRecord followed by decodeRecord.
TEST(Store, RecordRoundTrips) {
  const Keys keys(Key{});
  for (const Known& k : {fingerprint(keys, "A \"quoted\" name", "a-long-enough-value"),
                         fingerprint(keys, "S", "short")}) {
    auto back = decodeRecord(encodeRecord(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, k.name);
    EXPECT_EQ(back->too_short, k.too_short);
    EXPECT_EQ(back->forms, k.forms);
  }
}

// Without the create flag a missing key file yields nothing; with it a key is made once, and a
// second call reads that same key back instead of generating another.
TEST(Store, OneKeyForEveryone) {
  e2e::TempDir dir;
  const auto paths = StorePaths::in(dir.path());
  EXPECT_FALSE(loadKey(paths.key, false));
  auto made = loadKey(paths.key, true);
  ASSERT_TRUE(made);
  auto again = loadKey(paths.key, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*made, *again);
}

}  // namespace
}  // namespace corvane::secrets
