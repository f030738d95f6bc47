// Errors with codes and value-or-error results.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "vesk/base/error.h"

namespace vesk {
namespace {

TEST(Error, EmptyMeansSuccessAndCodesAreKept) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), ErrorCode::kOk);

  struct Case {
    Error err;
    ErrorCode code;
    bool (Error::*is)() const;
  };
  const std::vector<Case> cases = {
      {Error(ErrorCode::kNotFound, "Object Not Found", 404), ErrorCode::kNotFound, &Error::IsNotFound},
      {Error(ErrorCode::kUnauthorized, "Authorization Failed", 401), ErrorCode::kUnauthorized, &Error::IsUnauthorized},
      {Error(ErrorCode::kConflict, "busy"), ErrorCode::kConflict, &Error::IsConflict},
      {Error(ErrorCode::kCorrupted, "Object Corrupted"), ErrorCode::kCorrupted, &Error::IsCorrupted},
      {Error(ErrorCode::kTimeout, "Timeout when reading or writing data"), ErrorCode::kTimeout, &Error::IsTimeout},
      {Error(ErrorCode::kTransport, "reset"), ErrorCode::kTransport, &Error::IsTransport},
      {Error(ErrorCode::kInvalidInput, "bad"), ErrorCode::kInvalidInput, &Error::IsInvalidInput},
      {Error(ErrorCode::kIo, "read"), ErrorCode::kIo, &Error::IsIo},
      {Error(ErrorCode::kUnsupported, "no"), ErrorCode::kUnsupported, &Error::IsUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ErrorCodeName(c.code));
    EXPECT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_TRUE((c.err.*c.is)());
    // Exactly one predicate holds.
    int holding = 0;
    for (const auto& other : cases) holding += (c.err.*other.is)() ? 1 : 0;
    EXPECT_EQ(holding, 1);
  }
  EXPECT_EQ(cases[0].err.http_status(), 404);
  EXPECT_EQ(cases[0].err.message(), "Object Not Found");

  // A message alone is a failure without a finer code; kOk cannot make a failure look fine.
  EXPECT_EQ(Error("plain").code(), ErrorCode::kUnknown);
  EXPECT_FALSE(Error(ErrorCode::kOk, "odd").ok());
  // ok() is the one test of success: neither an Error nor a Result reads as a bool.
  static_assert(!std::is_constructible_v<bool, Error>);
  static_assert(!std::is_constructible_v<bool, Result<int>>);
}

TEST(Result, HoldsAValueOrAnErrorNeverBoth) {
  Result<std::string> value = std::string("abc");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "abc");
  EXPECT_TRUE(value.error().ok());

  Result<std::string> failed = Error(ErrorCode::kIo, "read failed");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().IsIo());

  // An empty error handed over as a failure still reads as a failure.
  Result<int> odd = Error();
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().code(), ErrorCode::kUnknown);

  // Move-only values, and values taken from a temporary.
  auto make = [] { return Result<std::unique_ptr<int>>(std::make_unique<int>(7)); };
  std::unique_ptr<int> p = make().value();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
  int sum = 0;
  for (int v : Result<std::vector<int>>(std::vector<int>{1, 2, 3}).value()) sum += v;
  EXPECT_EQ(sum, 6);
}

// Reading the value of a failed result is a programming error: the process stops and says which
// error it was, whatever way the value is asked for.
TEST(ResultDeathTest, ValueOfAnErrorStopsTheProcess) {
  Result<std::string> failed = Error(ErrorCode::kIo, "read failed");
  const Result<std::string>& as_const = failed;
  const char* said = "Result::value\\(\\) called on an error \\(i/o\\): read failed";
  EXPECT_DEATH((void)failed.value(), said);
  EXPECT_DEATH((void)as_const.value(), said);
  EXPECT_DEATH((void)failed->size(), said);
  EXPECT_DEATH((void)Result<std::string>(Error(ErrorCode::kIo, "read failed")).value(), said);
}

}  // namespace
}  // namespace vesk
