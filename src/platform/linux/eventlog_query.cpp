// The XPath subset that event-log queries use, compiled to a small tree and evaluated on stored
// records without touching XML.
#include <cctype>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/linux/eventlog_store.h"

namespace veq::platform::linux_impl {

// Turns query text into a tree of tests and runs that tree on one stored event at a time. Compile
// trims the text and hands it to a recursive-descent parser, whose methods share one read position
// and each take up where the last one stopped. Comparisons and bit tests become leaves, which join
// links with and/or nodes. A null tree stands for a query that matches every event, so both the
// parser and Matches treat null as a result and not as an error. Syntax errors, bad numbers and
// bad times are all reported by Compile, which leaves eval nothing to fail on.
enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };
// Data tests the items of one name, AnyData every item whatever its name. A new field needs a
// place in the parser and a case in eval, where a missing case ends in false.
enum class Field { EventID, Level, Task, Version, Keywords, RecordID, ProcessID, Provider, SystemTime, Data, AnyData };

// And/Or nodes use only left and right, which eval follows unchecked, so both must be set; leaves
// use the other fields. Literals are copied in, so the tree does not depend on the query text
// staying alive.
struct EventQuery::Node {
  enum Kind { And, Or, Compare, Band } kind = Compare;
  std::shared_ptr<const Node> left, right;
  Field field = Field::EventID;
  Cmp cmp = Cmp::Eq;
  bool numeric = true;
  std::uint64_t num = 0;
  std::int64_t ticks = 0;  // SystemTime literals
  std::string text;        // string literal
  std::string dataName;    // Data[@Name='x']
};

namespace {

using Node = EventQuery::Node;
using NodeP = std::shared_ptr<const Node>;

// Limits the parser's recursion: each parenthesis adds one level and so does the inside of a path,
// so 31 parentheses around a path pass and 32 fail. Chains of and/or are read in loops and don't
// count, yet each term deepens the tree by one, so eval's recursion there is bounded by the length
// limit in Compile.
constexpr int kMaxDepth = 32;

Error invalid(std::string_view why) {
  return Error(fmt::format("The specified query is invalid: {}", why), evtcodes::kInvalidQuery);
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<NodeP> Top() {
    // Parsing stops at the first thing that can't continue the query, so leftover text, as in "*
    // x", has to be turned down here.
    auto n = topOr(0);
    if (!n) return n;
    skip();
    if (i_ != s_.size()) return Fail(invalid("unexpected text"));
    return n;
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // Takes a prefix, not a whole token, so a longer operator must be tried before its own
  // beginning. On a mismatch only white space has been consumed, so callers can go on to try
  // something else.
  bool eat(std::string_view t) {
    skip();
    if (s_.substr(i_).starts_with(t)) {
      i_ += t.size();
      return true;
    }
    return false;
  }
  // A keyword ("and", "or") must not run on into a name.
  bool eatWord(std::string_view w) {
    skip();
    if (!s_.substr(i_).starts_with(w)) return false;
    std::size_t end = i_ + w.size();
    // The cast matters: isalnum is undefined for negative char values, which bytes above 0x7F can
    // be.
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    i_ = end;
    return true;
  }
  // Gives an empty string when no name stands here; callers reject it as an unknown or unexpected
  // name.
  std::string name() {
    skip();
    std::size_t b = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return std::string(s_.substr(b, i_ - b));
  }

  // Null here means "every event", which suits And as it stands. For Or, a null first operand
  // would wrongly give b, so topOr deals with that case before calling.
  static NodeP join(Node::Kind k, NodeP a, NodeP b) {
    if (!a) return b;  // "*" alone matches all: and-ing with it changes nothing
    if (!b) return k == Node::And ? a : nullptr;
    auto n = std::make_shared<Node>();
    n->kind = k;
    n->left = std::move(a);
    n->right = std::move(b);
    return n;
  }

  // Top level: "*[...]" paths joined by and/or. A null node means "every event".
  Result<NodeP> topOr(int depth) {
    if (depth > kMaxDepth) return Fail(invalid("too deep"));
    auto a = topAnd(depth);
    if (!a) return a;
    NodeP n = *a;
    // Once one alternative matches every event, the whole "or" does, and n stays null. In "* or
    // *[System[Level=2]]" the second path can't narrow the result, but it is still parsed so that
    // its errors are reported.
    bool all = n == nullptr;
    while (eatWord("or")) {
      auto b = topAnd(depth);
      if (!b) return b;
      all = all || *b == nullptr;
      n = all ? nullptr : join(Node::Or, n, *b);
    }
    return n;
  }
  // Called from inside the "or" loop, so "and" binds tighter: a or b and c is read as a or (b and
  // c).
  Result<NodeP> topAnd(int depth) {
    auto a = topPrim(depth);
    if (!a) return a;
    NodeP n = *a;
    while (eatWord("and")) {
      auto b = topPrim(depth);
      if (!b) return b;
      n = join(Node::And, n, *b);
    }
    return n;
  }
  Result<NodeP> topPrim(int depth) {
    if (eat("(")) {
      auto n = topOr(depth + 1);
      if (!n) return n;
      if (!eat(")")) return Fail(invalid("missing )"));
      return n;
    }
    if (!eat("*")) return Fail(invalid("a path must begin with *"));
    // A bare "*" succeeds with a null node, which is not the same as a failed result.
    if (!eat("[")) return NodeP{};
    std::string sel = name();
    if (!eat("[")) return Fail(invalid("missing ["));
    // A path holds one System or one EventData part; tests on both are written as two paths,
    // *[System[Level=2]] and *[EventData[Data='x']]. The flag tells expr which kind of test to
    // expect at every depth below.
    Result<NodeP> n = sel == "System" ? expr(depth + 1, false)
                      : sel == "EventData" ? expr(depth + 1, true)
                                           : Fail(invalid(fmt::format("unknown element {}", sel)));
    if (!n) return n;
    if (!eat("]") || !eat("]")) return Fail(invalid("missing ]"));
    return n;
  }

  Result<NodeP> expr(int depth, bool data) {
    if (depth > kMaxDepth) return Fail(invalid("too deep"));
    auto a = andExpr(depth, data);
    if (!a) return a;
    NodeP n = *a;
    while (eatWord("or")) {
      auto b = andExpr(depth, data);
      if (!b) return b;
      n = join(Node::Or, n, *b);
    }
    return n;
  }
  Result<NodeP> andExpr(int depth, bool data) {
    auto a = prim(depth, data);
    if (!a) return a;
    NodeP n = *a;
    while (eatWord("and")) {
      auto b = prim(depth, data);
      if (!b) return b;
      n = join(Node::And, n, *b);
    }
    return n;
  }
  // A name followed by "[" is an element tested by its attribute; otherwise its own value is
  // compared. The name is already consumed when the helper methods run, so they start right after
  // it.
  Result<NodeP> prim(int depth, bool data) {
    if (eat("(")) {
      auto n = expr(depth + 1, data);
      if (!n) return n;
      if (!eat(")")) return Fail(invalid("missing )"));
      return n;
    }
    std::string n = name();
    if (!data && n == "band") return band();
    if (data) {
      if (n != "Data") return Fail(invalid("EventData holds only Data"));
      return dataTest();
    }
    if (eat("[")) return attribute(n);
    return element(n);
  }
  // band(Keywords, n), its "band" read.
  Result<NodeP> band() {
    auto node = std::make_shared<Node>();
    if (!eat("(")) return Fail(invalid("missing ("));
    std::string f = name();
    if (f != "Keywords") return Fail(invalid("band needs Keywords"));
    if (!eat(",")) return Fail(invalid("missing ,"));
    auto v = number();
    if (!v) return Fail(v.error());
    if (!eat(")")) return Fail(invalid("missing )"));
    node->kind = Node::Band;
    node->field = Field::Keywords;
    node->num = *v;
    return NodeP(node);
  }
  // Data op 'x' or Data[@Name='n'] op 'x' inside EventData, its "Data" read.
  Result<NodeP> dataTest() {
    auto node = std::make_shared<Node>();
    node->field = Field::AnyData;
    if (eat("[")) {
      // The || chain consumes the tokens from left to right, so the order of its operands is the
      // grammar.
      if (!eat("@") || name() != "Name" || !eat("=")) return Fail(invalid("Data needs [@Name='...']"));
      auto s = string();
      if (!s) return Fail(s.error());
      if (!eat("]")) return Fail(invalid("missing ]"));
      node->field = Field::Data;
      node->dataName = *s;
    }
    auto c = cmp();
    if (!c) return Fail(c.error());
    node->cmp = *c;
    auto s = string();
    if (!s) return Fail(s.error());
    node->numeric = false;
    node->text = *s;
    return NodeP(node);
  }
  // Provider[@Name op 'x'], TimeCreated[@SystemTime op 'x'], Execution[@ProcessID op n]: the
  // element n and its "[" read.
  Result<NodeP> attribute(const std::string& n) {
    auto node = std::make_shared<Node>();
    if (!eat("@")) return Fail(invalid("missing @"));
    std::string attr = name();
    if (n == "Provider" && attr == "Name") node->field = Field::Provider;
    else if (n == "TimeCreated" && attr == "SystemTime") node->field = Field::SystemTime;
    else if (n == "Execution" && attr == "ProcessID") node->field = Field::ProcessID;
    else return Fail(invalid(fmt::format("unknown attribute {}/@{}", n, attr)));
    auto c = cmp();
    if (!c) return Fail(c.error());
    node->cmp = *c;
    if (node->field == Field::ProcessID) {
      auto v = number();
      if (!v) return Fail(v.error());
      node->num = *v;
    } else {
      auto s = string();
      if (!s) return Fail(s.error());
      node->numeric = false;
      node->text = *s;
      if (node->field == Field::SystemTime) {
        // Converted once at compile time, so that matching an event compares two integers and a
        // malformed time fails the query up front.
        auto t = ParseRFC3339(*s);
        if (!t) return Fail(invalid("a time must be RFC 3339"));
        node->ticks = ToFiletime(*t);
      }
    }
    if (!eat("]")) return Fail(invalid("missing ]"));
    return NodeP(node);
  }
  // EventID op n and the like: the element n read.
  Result<NodeP> element(const std::string& n) {
    auto node = std::make_shared<Node>();
    if (n == "EventID") node->field = Field::EventID;
    else if (n == "Level") node->field = Field::Level;
    else if (n == "Task") node->field = Field::Task;
    else if (n == "Version") node->field = Field::Version;
    else if (n == "Keywords") node->field = Field::Keywords;
    else if (n == "EventRecordID") node->field = Field::RecordID;
    else return Fail(invalid(fmt::format("unknown element {}", n.empty() ? "(none)" : n)));
    auto c = cmp();
    if (!c) return Fail(c.error());
    node->cmp = *c;
    auto v = number();
    if (!v) return Fail(v.error());
    node->num = *v;
    return NodeP(node);
  }

  Result<Cmp> cmp() {
    // Two-character operators come first: if "<" were tried before "<=", the "=" would be left
    // over and the number after it rejected.
    if (eat("!=")) return Cmp::Ne;
    if (eat("<=")) return Cmp::Le;
    if (eat(">=")) return Cmp::Ge;
    if (eat("=")) return Cmp::Eq;
    if (eat("<")) return Cmp::Lt;
    if (eat(">")) return Cmp::Gt;
    return Fail(invalid("missing comparison"));
  }
  // Decimal, or hex after 0x: "0x10" gives 16. Hex digits are collected in both cases, so "12ab"
  // is rejected whole instead of being read as 12, and "and" needs a space after a number, since
  // its "a" would be collected too. Signs, a bare "0x" and values beyond 64 bits are errors.
  Result<std::uint64_t> number() {
    skip();
    std::size_t b = i_;
    int base = 10;
    if (s_.substr(i_).starts_with("0x") || s_.substr(i_).starts_with("0X")) {
      base = 16;
      i_ += 2;
      b = i_;
    }
    while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s_.data() + b, s_.data() + i_, v, base);
    if (ec != std::errc() || p != s_.data() + i_ || i_ == b) return Fail(invalid("bad number"));
    return v;
  }
  // Either quote opens the text and the same one ends it. There is no escape, so text holding one
  // kind of quote must be enclosed in the other. Empty text is allowed.
  Result<std::string> string() {
    skip();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return Fail(invalid("missing quoted text"));
    char q = s_[i_++];
    auto end = s_.find(q, i_);
    if (end == std::string_view::npos) return Fail(invalid("unended text"));
    std::string v(s_.substr(i_, end - i_));
    i_ = end + 1;
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// For text this is a case-sensitive comparison character by character, so "10" sorts before "9".
template <class T>
bool compare(const T& a, const T& b, Cmp c) {
  switch (c) {
    case Cmp::Eq: return a == b;
    case Cmp::Ne: return a != b;
    case Cmp::Lt: return a < b;
    case Cmp::Le: return a <= b;
    case Cmp::Gt: return a > b;
    case Cmp::Ge: return a >= b;
  }
  return false;
}

bool eval(const Node& n, const StoredEvent& e) {
  switch (n.kind) {
    case Node::And: return eval(*n.left, e) && eval(*n.right, e);
    case Node::Or: return eval(*n.left, e) || eval(*n.right, e);
    // True when at least one bit is shared: keywords 0x30 with band 0x10 match, with 0x40 they
    // don't, and a mask of 0 matches nothing.
    case Node::Band: return (e.Record.Keywords & n.num) != 0;
    case Node::Compare: break;
  }
  const auto& s = e.Record;
  switch (n.field) {
    // Compared at 64 bits, so a query number is not cut down to the width of the event's field.
    case Field::EventID: return compare<std::uint64_t>(s.EventID, n.num, n.cmp);
    case Field::Level: return compare<std::uint64_t>(s.Level, n.num, n.cmp);
    case Field::Task: return compare<std::uint64_t>(s.Task, n.num, n.cmp);
    case Field::Version: return compare<std::uint64_t>(s.Version, n.num, n.cmp);
    case Field::Keywords: return compare<std::uint64_t>(s.Keywords, n.num, n.cmp);
    case Field::RecordID: return compare<std::uint64_t>(e.RecordID, n.num, n.cmp);
    case Field::ProcessID: return compare<std::uint64_t>(s.ProcessID, n.num, n.cmp);
    case Field::Provider: return compare<std::string_view>(s.Provider, n.text, n.cmp);
    case Field::SystemTime: return compare<std::int64_t>(ToFiletime(s.TimeCreated), n.ticks, n.cmp);
    // True when at least one item of that name passes. An event without such an item fails every
    // comparison, != included.
    case Field::Data:
      for (const auto& d : s.Data)
        if (d.Name == n.dataName && compare<std::string_view>(d.Value, n.text, n.cmp)) return true;
      return false;
    // One passing value is enough, so != 'a' matches an event holding "a" and "b", because "b"
    // differs.
    case Field::AnyData:
      for (const auto& d : s.Data)
        if (compare<std::string_view>(d.Value, n.text, n.cmp)) return true;
      return false;
  }
  return false;
}

}  // namespace

EventQuery::EventQuery() = default;
EventQuery::~EventQuery() = default;
EventQuery::EventQuery(EventQuery&&) noexcept = default;
EventQuery& EventQuery::operator=(EventQuery&&) noexcept = default;

Result<EventQuery> EventQuery::Compile(std::string_view xpath) {
  // Measured before trimming, so surrounding white space counts toward the 8192 bytes.
  if (xpath.size() > 8 * 1024) return Fail(invalid("too long"));
  std::string_view t = str::TrimSpace(xpath);
  EventQuery q;
  // An empty or blank query leaves root_ null and so matches every event, just as "*" does.
  if (t.empty()) return q;
  Parser p(t);
  auto root = p.Top();
  if (!root) return Fail(root.error());
  q.root_ = *root;
  return q;
}

bool EventQuery::Matches(const StoredEvent& e) const { return !root_ || eval(*root_, e); }

}  // namespace veq::platform::linux_impl
