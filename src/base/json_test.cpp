/*
 * Tests the JSON reading rules through a three-field record (key matching, null handling, refusal
 * of anything but one well-typed value) and the escapes QuoteString writes.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velmorine::json {
namespace {

struct Rec {
  std::string name;
  int64_t size = 0;
  bool exec = false;
};

Err readRec(std::string_view text, Rec& r) {
  ASSIGN_OR_RETURN(Value v, Parse(text));
  return ReadObject(v, "", {String("name", r.name), Int64("size", r.size), Bool("exec", r.exec)});
}

TEST(Json, KeysMatchExactlyThenIgnoringCase) {
  Rec r;
  ASSERT_EQ(readRec(R"({"NAME":"a","Size":3,"extra":[1,{}],"exec":true})", r), nullptr);
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.size, 3);
  EXPECT_TRUE(r.exec);
  // Fields set beforehand must survive a document whose members are all null.
  Rec n{"keep", 9, true};
  ASSERT_EQ(readRec(R"({"name":null,"size":null,"exec":null})", n), nullptr);
  EXPECT_EQ(n.name, "keep");
  EXPECT_EQ(n.size, 9);
}

TEST(Json, RefusesWhatIsNotExactlyOneWellTypedValue) {
  const char* bad[] = {
      "",
      R"({"name":"a"} {})",
      R"({"name":"a"}x)",
      R"({"name":1})",
      R"({"size":1.5})",
      R"({"size":1e3})",
      R"({"size":"3"})",
      R"({"size":9223372036854775808})",
      R"({"exec":1})",
      R"([])",
  };
  // Each text must fail with the "json: " prefix, whether the fault is syntax, trailing data, a
  // type, a fraction or exponent, or one past INT64_MAX.
  for (const char* text : bad) {
    Rec r;
    Err e = readRec(text, r);
    ASSERT_NE(e, nullptr) << text;
    EXPECT_EQ(e->text().rfind("json: ", 0), 0u) << e->text();
  }
  Rec r;
  // White space around the single value is allowed, and both ends of the signed 64-bit range are
  // read exactly.
  EXPECT_EQ(readRec(" {\"size\":9223372036854775807}\n", r), nullptr);
  EXPECT_EQ(r.size, INT64_MAX);
  EXPECT_EQ(readRec(R"({"size":-9223372036854775808})", r), nullptr);
  EXPECT_EQ(r.size, INT64_MIN);
}

TEST(Json, QuoteStringEscapesHtmlAndControls) {
  EXPECT_EQ(QuoteString("a<b>&\"\\"), R"("a\u003cb\u003e\u0026\"\\")");
  EXPECT_EQ(QuoteString("\n\t\x01\x7f"), "\"\\n\\t\\u0001\x7f\"");
  EXPECT_EQ(QuoteString("\xff é \xe2\x80\xa8"), "\"\\ufffd é \\u2028\"");
}

}  // namespace
}  // namespace velmorine::json
