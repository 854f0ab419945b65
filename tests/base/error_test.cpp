/*
 * Checks Error and Result. An Error is empty on success and carries a message, a cause chain and a
 * code on failure. A Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace larkspire {
namespace {

TEST(Error, SuccessIsEmptyAndWrapsToSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  // Wrapping a success yields a success, so a call can wrap its result without checking it first.
  EXPECT_FALSE(ok.Wrap("context"));
}

TEST(Error, WrapReadsContextColonCauseAndKeepsCauseInspectable) {
  static const Error kLocked = Error::Sentinel("database is locked");
  Error err = kLocked.Wrap("open agent.db").Wrap("open ledger (is the agent already running?)");
  EXPECT_EQ(err.message(),
            "open ledger (is the agent already running?): open agent.db: database is locked");
  EXPECT_TRUE(err.Is(kLocked));
  // Is compares the identity of sentinels along the cause chain, not their text.
  EXPECT_FALSE(err.Is(Error::Sentinel("database is locked")));  // same text, other identity
  EXPECT_EQ(err.cause().message(), "open agent.db: database is locked");
}

TEST(Error, WrapAsKeepsCauseWithoutAppendingIt) {
  Error cause = Error::WithCode("write: disk full", 28);
  // WrapAs takes the whole message as given but keeps the cause, so both Is and the code 28 still
  // come through.
  Error err = cause.WrapAs("1 of 3 copies submitted: write: disk full");
  EXPECT_EQ(err.message(), "1 of 3 copies submitted: write: disk full");
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(err.Code(), 28);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  // An empty error never counts as success.
  Result<int> empty = Error();
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace larkspire
