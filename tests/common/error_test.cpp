/*
 * Wraps a not-found error twice and checks that each layer puts its text in front, while the kind
 * and the innermost message can still be found from the outside.
 */
#include <gtest/gtest.h>

#include "common/error.h"

namespace halcyra {
namespace {

TEST(Error, WrapKeepsKindAndChain) {
  Error root = NotFoundError();
  Error wrapped = Error::Wrapf(Error::Wrap("inner", root), "failed to list {}", "services");
  EXPECT_EQ(wrapped.message(), "failed to list services: inner: record not found");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(wrapped.HasMessage("record not found"));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kConflict));
}

}  // namespace
}  // namespace halcyra
