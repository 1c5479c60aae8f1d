/*
 * Checks the path from event XML to the engine's access record without a live event log. Most
 * cases build a small event as text, pass it through Parse and, where needed, AsObjectAccess; the
 * number, mask, record and bookmark helpers are called directly. Tables of cases run in a loop
 * with a trace naming the failing one. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evtlog/evtlog.h"
#include "evtlog/internal.h"
#include "platform/testing/matchers.h"

namespace veq::evtlog {
namespace {

using ::veq::testing::IsOk;

// The arguments are pasted in unescaped, so `data` must be Data elements already written as XML,
// and a case can break the document on purpose. The record ID is 77 in each event.
std::string eventXml(const std::string& id, const std::string& time, const std::string& data) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" + id +
         "</EventID><TimeCreated SystemTime='" + time + "'/><EventRecordID>77</EventRecordID>"
         "<Channel>Security</Channel></System><EventData>" + data + "</EventData></Event>";
}

TEST(Parse, ReadsSystemFieldsAndData) {
  auto e = Parse(eventXml("4663", "2026-12-14T16:00:01.1234567Z",
                          "<Data Name='ObjectName'>  C:\\Users\\a\\pw.txt\n</Data><Data Name='AccessMask'>0x1</Data>"));
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(e->ID, 4663);
  EXPECT_EQ(e->RecordID, 77u);
  EXPECT_EQ(e->Channel, "Security");
  // 16:00:01 UTC on 14 December 2026 in Unix seconds. The seven fraction digits .1234567 count
  // units of 100 ns, hence 123456700 ns below.
  EXPECT_EQ(e->Time.Unix(), 1797264001);
  EXPECT_EQ(e->Time.Nanos(), 123456700);
  // The spaces in front and the line break behind are gone: data values are trimmed as their
  // element closes.
  EXPECT_EQ(e->Data.at("ObjectName"), "C:\\Users\\a\\pw.txt");
  EXPECT_EQ(e->Data.at("AccessMask"), "0x1");
}

// The two DTD cases differ on purpose: the second declares no entity, which shows that the
// declaration alone is enough to be refused. The undeclared entity has no DTD at all and fails as
// an XML error instead.
TEST(Parse, OddInput) {
  struct Case {
    std::string name;
    std::string xml;
    bool ok;
    std::string data;  // ObjectName expected when ok
  };
  const std::vector<Case> cases = {
      {"later data item of a name wins",
       eventXml("4663", "2026-12-14T16:00:01Z", "<Data Name='ObjectName'>a</Data><Data Name='ObjectName'>b</Data>"), true, "b"},
      {"predefined entities and character references",
       eventXml("4663", "2026-12-14T16:00:01Z", "<Data Name='ObjectName'>a&amp;b&#x41;&lt;</Data>"), true, "a&bA<"},
      {"a DTD is refused",
       "<?xml version='1.0'?><!DOCTYPE Event [<!ENTITY x 'boom'>]>" +
           eventXml("4663", "2026-12-14T16:00:01Z", "<Data Name='ObjectName'>&x;</Data>"), false, ""},
      {"a DTD that declares nothing is refused too",
       "<!DOCTYPE Event>" + eventXml("4663", "2026-12-14T16:00:01Z", "<Data Name='ObjectName'>a</Data>"), false, ""},
      {"an undeclared entity is an error",
       eventXml("4663", "2026-12-14T16:00:01Z", "<Data Name='ObjectName'>&x;</Data>"), false, ""},
      {"not well-formed", "<Event><System><EventID>4663</System></Event>", false, ""},
      {"empty text", "", false, ""},
      {"an event id that is no number", eventXml("46x3", "2026-12-14T16:00:01Z", ""), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Parse(c.xml);
    // An assertion, since the value is read below; the error's message is printed when a case
    // fails that should parse.
    ASSERT_EQ(e.has_value(), c.ok) << (e ? "" : e.error().message());
    if (c.ok) {
      EXPECT_EQ(e->Data.at("ObjectName"), c.data);
    }
  }
}

TEST(Parse, UnreadableSystemTimeIsNow) {
  // Each text fails differently: the third is a valid date but the zero time, and the last has ten
  // fraction digits where nine is the limit.
  for (const std::string t : {"yesterday", "", "0001-01-01T00:00:00Z", "2026-12-14T16:00:01.1234567891Z"}) {
    SCOPED_TRACE(t);
    Time before = Now();
    auto e = Parse(eventXml("4663", t, ""));
    ASSERT_TRUE(e);
    // The clock cannot be predicted, so the time is held between a reading taken before the parse
    // and one taken after it.
    EXPECT_FALSE(e->Time.Before(before));
    EXPECT_FALSE(e->Time.After(Now()));
  }
}

// The event parses and even carries an ObjectName, so it is the ID alone that makes the view
// refuse it.
TEST(ObjectAccessView, OnlyEvent4663) {
  auto e = Parse(eventXml("4657", "2026-12-14T16:00:01Z", "<Data Name='ObjectName'>x</Data>"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(AsObjectAccess(*e));
}

TEST(ObjectAccessView, UserText) {
  struct Case {
    std::string name, domain, user, want;
  };
  const std::vector<Case> cases = {
      {"domain and name", "PC", "alex", "PC\\alex"},
      {"name alone", "", "alex", "alex"},
      {"no name whatever the domain", "PC", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Parse(eventXml("4663", "2026-12-14T16:00:01Z",
                            "<Data Name='SubjectDomainName'>" + c.domain + "</Data><Data Name='SubjectUserName'>" +
                                c.user + "</Data><Data Name='ProcessId'>0x1A2C</Data><Data Name='AccessMask'>0x10080</Data>"));
    ASSERT_TRUE(e);
    auto a = AsObjectAccess(*e);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->User, c.want);
    // 0x1A2C is 26 * 256 + 44 = 6700, so the hexadecimal text was read as such.
    EXPECT_EQ(a->ProcessID, 6700u);
    EXPECT_EQ(a->AccessMask, 0x10080u);
    EXPECT_EQ(a->RecordID, 77u);
  }
}

TEST(ObjectAccessView, ParseNum) {
  struct Case {
    std::string in;
    std::uint32_t want;
  };
  // 0x100000000 is one past the largest 32-bit value and gives 0, while 4294967295 is that largest
  // value and still reads. "12a" must not pass as 12, and signs are not accepted.
  const std::vector<Case> cases = {
      {"0x1A2C", 6700}, {"0X1a2c", 6700}, {"1234", 1234}, {" 1234\t", 1234}, {"", 0},   {"a", 0},
      {"0x", 0},        {"12a", 0},       {"0x100000000", 0}, {"4294967295", 4294967295u}, {"-1", 0}, {"+5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Num(c.in), c.want);
  }
}

TEST(ObjectAccessView, OperationFromMask) {
  struct Case {
    std::uint32_t mask;
    int want;
  };
  // 0x23 holds read and write bits and must come out as read; 0x10080 is the delete bit plus 0x80,
  // which stands for no operation.
  const std::vector<Case> cases = {
      {0x10080, kOpDelete}, {0x20, kOpRead}, {0x6, kOpWrite}, {0x2, kOpWrite}, {0x23, kOpRead},
      {0x80, kOpNone},      {0x1, kOpRead},  {0x10004, kOpWrite}, {0, kOpNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(Operation(c.mask), c.want);
  }
}

TEST(ObjectAccessView, AccessRecord) {
  ObjectAccess a;
  a.ObjectName = "C:\\b.txt";
  a.ProcessID = 42;
  a.ProcessName = "C:\\x.exe";
  a.User = "PC\\alex";
  a.UserSID = "S-1-5-21-1-2-3-1000";
  a.AccessMask = 0x10080;
  auto r = Access(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Op, detect::Op::Delete);
  EXPECT_EQ(r->Path, a.ObjectName);
  EXPECT_EQ(r->PID, 42u);
  EXPECT_EQ(r->Image, a.ProcessName);
  EXPECT_EQ(r->User, a.User);
  EXPECT_EQ(r->UserID, a.UserSID);
  // Access does not fill this field, so it keeps its default.
  EXPECT_TRUE(r->Shadow.empty());
  // With only 0x80 left the mask names no operation, so there is no record at all, not one with an
  // empty operation.
  a.AccessMask = 0x80;
  EXPECT_FALSE(Access(a));
}

TEST(Bookmark, OnlyOneWithAPositionIsWorthSaving) {
  struct Case {
    std::string name, xml;
    bool want;
  };
  // The middle case is well-formed but holds no RecordId; saving it would replace a real position
  // with none.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"rendered before any event", "<BookmarkList>\r\n</BookmarkList>", false},
      {"with a record", "<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='12' IsCurrent='true'/>\r\n</BookmarkList>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasPosition(c.xml), c.want);
  }
}

}  // namespace
}  // namespace veq::evtlog
