/*
 * Tests sentinel matching by address, lookup of typed errors with As, errno kinds, and the
 * early-return macros inside Result and Err functions.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace velmorine {
namespace {

const Err ErrSample = NewError("sample: failed");

// A subclass carrying a number, so that As can find it by dynamic type beneath a wrapper.
class CodeError : public Error {
 public:
  explicit CodeError(int code) : Error("code " + std::to_string(code)), code(code) {}
  int code;
};

TEST(Errors, SentinelsMatchByIdentityThroughTheChain) {
  Err wrapped = Prefix("outer", Prefix("inner", ErrSample));
  EXPECT_EQ(wrapped->text(), "outer: inner: sample: failed");
  EXPECT_TRUE(Is(wrapped, ErrSample));
  // Same text, other identity: not the same kind.
  EXPECT_FALSE(Is(wrapped, NewError("sample: failed")));
  EXPECT_FALSE(Is(nullptr, ErrSample));
  EXPECT_TRUE(Is(nullptr, nullptr));
}

TEST(Errors, TypedErrorsAreFoundByType) {
  Err e = Wrap(std::make_shared<CodeError>(7), "context: code 7");
  const CodeError* found = As<CodeError>(e);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  // The chain holds only the Wrap error and the CodeError, so no PathError is found.
  EXPECT_EQ(As<PathError>(e), nullptr);
}

TEST(Errors, SystemErrorsMatchTheirKind) {
  Err e = Prefix("store", PathErr("open", "/nope", ENOENT));
  EXPECT_EQ(e->text(), "store: open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
  EXPECT_TRUE(Is(PathErr("open", "/x", EACCES), ErrPermission));
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail(NewError("odd"));
  return v / 2;
}

// For quarter(6), half(6) gives 3, then half(3) fails with "odd", which the second macro returns
// unchanged.
Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

// For check(400), quarter gives 100, which is over 10, so RETURN_IF_ERROR returns "too big" as a
// plain Err.
Err check(int v) {
  ASSIGN_OR_RETURN(int q, quarter(v));
  RETURN_IF_ERROR(q > 10 ? NewError("too big") : nullptr);
  return nullptr;
}

TEST(Errors, MacrosKeepTheHappyPathFlat) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error()->text(), "odd");
  EXPECT_EQ(check(8), nullptr);
  EXPECT_EQ(Text(check(6)), "odd");
  EXPECT_EQ(Text(check(400)), "too big");
}

}  // namespace
}  // namespace velmorine
