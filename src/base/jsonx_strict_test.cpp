// Strict reading: every key at every depth must be a field's, matched without regard to case.
#include <gtest/gtest.h>

#include "base/jsonx_strict.h"

namespace veq::jsonx {
namespace {

struct Inner {
  std::string Topic;
};
template <class V>
void VisitFields(V& v, Inner& r) {
  v("topic", r.Topic);
}

// One field for each shape that KnownKeys walks differently: a scalar, a record, a list of records
// and a map of records.
struct Outer {
  std::string Kind;
  Inner One;
  std::vector<Inner> Many;
  std::map<std::string, Inner> ByName;
};
template <class V>
void VisitFields(V& v, Outer& r) {
  v("kind", r.Kind);
  v("one", r.One);
  v("many", r.Many);
  v("byName", r.ByName);
}

TEST(UnmarshalStrict, RefusesUnknownKeysAtAnyDepth) {
  struct Case {
    std::string text;
    std::string err;  // "" when read
  };
  // The expected texts show the path to the key: a record field and a map key each add a prefix,
  // while a list adds no index. The last case has known keys only, so it passes KnownKeys and
  // fails in ReadValue.
  const std::vector<Case> cases = {
      {R"({"kind":"a","one":{"topic":"t"},"many":[{"topic":"u"}],"byName":{"x":{"topic":"v"}}})", ""},
      {R"({"KIND":"a","One":{"TOPIC":"t"}})", ""},
      {R"({"kind":"a","extra":1})", R"(unknown field "extra")"},
      {R"({"one":{"topic":"t","tpoic":"t"}})", R"(one: unknown field "tpoic")"},
      {R"({"many":[{"topic":"t"},{"x":1}]})", R"(many: unknown field "x")"},
      {R"({"byName":{"k":{"y":1}}})", R"(byName: k: unknown field "y")"},
      {R"({"kind":5})", "kind: cannot read JSON number as string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh record for each case, so that values read by an earlier one cannot satisfy the
    // checks.
    Outer o;
    auto st = UnmarshalStrict(c.text, o);
    // Both accepted texts carry the same kind and topic, so one pair of checks serves them.
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(o.Kind, "a");
      EXPECT_EQ(o.One.Topic, "t");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // The lenient reader still takes what it knows.
  Outer o;
  EXPECT_TRUE(Unmarshal(R"({"kind":"a","extra":1})", o));
  EXPECT_EQ(o.Kind, "a");
}

}  // namespace
}  // namespace veq::jsonx
