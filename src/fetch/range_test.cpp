#include "fetch/range.h"

#include <string>

#include <gtest/gtest.h>

namespace velmorine::fetch {
namespace {

TEST(RangeStart, Values) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"bytes 100-199/200", 100}, {"bytes 0-", 0},     {"bytes +5-9/10", 5}, {"bytes 9223372036854775807-", INT64_MAX},
      {"bytes 9223372036854775808-", std::nullopt},   {"bytes 100", std::nullopt}, {"bytes -5/10", std::nullopt},
      {"bytes=100-199/200", std::nullopt},             {"bytes ", std::nullopt},    {"Bytes 1-2/3", std::nullopt},
      {"bytes x-1/2", std::nullopt},                   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rangeStart(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmorine::fetch
