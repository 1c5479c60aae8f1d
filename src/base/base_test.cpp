/*
 * Pins down the exact behaviour of the base helpers: errors, quoting, times, UTF-16, SHA-256, case
 * folding and JSON. Most tests run a table of inputs through one function and compare the result
 * to the letter, with rows chosen at limits and for malformed input. Conversions that have an
 * inverse are run both ways, so a change to one side shows up against the other. The JSON tests
 * share two record types whose field lists drive writing as well as reading. The time zone test
 * changes the process environment and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/jsonx_fields.h"
#include "base/no_destructor.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/timex.h"
#include "base/utf.h"

namespace veq {
namespace {

using namespace std::chrono_literals;

// A process-long value outlives its holder: a thread still running at exit never meets it torn down.
TEST(NoDestructor, MakesItsValueOnceAndNeverTearsItDown) {
  struct Counted {
    // Both counters live in the test, so a destructor run at the end of the holder's scope would
    // still be seen in them afterwards.
    Counted(int& made, int& gone) : gone(gone) { ++made; }
    ~Counted() { ++gone; }
    int& gone;
  };
  int made = 0, gone = 0;
  {
    NoDestructor<Counted> held(made, gone);
    // The same address shows that the constructor arguments are forwarded as references. A copied
    // counter would stay 0 in the test whatever happened to the value.
    EXPECT_EQ(&held->gone, &gone);
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(gone, 0);
}

// Each Wrap puts its text in front, so the last one applied is read first, and the code passes
// through unchanged. An error without a code doesn't answer even to kNone.
TEST(Error, WrapKeepsCode) {
  Error e("open x: access denied", codes::kAccessDenied);
  Error w = e.Wrap("load config").Wrap("start");
  EXPECT_EQ(w.message(), "start: load config: open x: access denied");
  EXPECT_TRUE(Is(w, codes::kAccessDenied));
  EXPECT_FALSE(Is(Error("plain"), codes::kNone));
  EXPECT_EQ(ErrExited().win32(), 0u);
}

TEST(Error, CodeKindsStayApart) {
  // 0x108 is both a Win32 number and an NTSTATUS: only its own kind may answer to it.
  struct Case {
    std::string name;
    Error err;
    // 0 stands for no Win32 number here, while the other two kinds use an empty optional. The
    // sentinel row has a code of its own and still reports 0.
    ErrorCode win32;
    std::optional<NtStatus> nt;
    std::optional<HResult> hr;
  } cases[] = {
      {"Win32", Error("w", 0x108), 0x108, std::nullopt, std::nullopt},
      {"NTSTATUS", Error("n", NtStatus{0x108}), 0, NtStatus{0x108}, std::nullopt},
      {"HRESULT", Error("h", HResult{0x108}), 0, std::nullopt, HResult{0x108}},
      {"sentinel", Error("s", codes::kDamaged), 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error itself, a wrapped one and one with its message replaced must give the same
    // answers, since callers test codes after any of these steps.
    for (const Error& e : {c.err, c.err.Wrap("outer"), c.err.WithMessage("other")}) {
      EXPECT_EQ(e.win32(), c.win32);
      EXPECT_EQ(e.ntstatus(), c.nt);
      EXPECT_EQ(e.hresult(), c.hr);
      EXPECT_EQ(Is(e, ErrorCode{0x108}), c.win32 == 0x108);
      EXPECT_EQ(Is(e, NtStatus{0x108}), c.nt.has_value());
      EXPECT_EQ(Is(e, HResult{0x108}), c.hr.has_value());
    }
  }
  // Same text and same number 5, but unequal: the kind of code is part of equality.
  EXPECT_NE(Error("x", 5), Error("x", NtStatus{5}));
}

TEST(Quote, Table) {
  struct Case {
    // Inputs holding a zero byte need the explicit length, because a string built from a bare
    // literal ends at the first zero.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"rlo\xe2\x80\xae", R"("rlo\u202e")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},             // C1 control, no-break space
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // an encoded surrogate is three bad bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},                         // overlong "/"
      {"\xe2\x80", R"("\xe2\x80")"},                         // cut short
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                // noncharacter, private plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Below a second the unit shrinks instead of showing a leading zero, so 1234567ns is 1.234567ms.
// Above a minute the value is split, 3723s = 3600 + 2*60 + 3 giving 1h2m3s, and zero seconds are
// still written, as in 2m0s.
TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},        {1500ms, "1.5s"},    {250ms, "250ms"},   {1234567ns, "1.234567ms"},
      {90s, "1m30s"},     {3723s, "1h2m3s"},   {-2s, "-2s"},       {120s, "2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The text must come back letter for letter, so a Time has to keep its offset and up to nine
// fractional digits, and formatting adds no trailing zeros.
TEST(Time, RFC3339RoundTrip) {
  struct Case {
    std::string text;
  } cases[] = {
      {"0001-01-01T00:00:00Z"},
      {"2026-12-14T13:58:45Z"},
      {"2026-12-14T13:58:45.5+01:00"},
      {"2026-12-14T13:58:45.123456789-07:30"},
      {"1601-01-01T00:00:00Z"},
      {"0999-03-01T00:00:00.0001-00:30"},
      {"0000-02-29T23:59:59.999999999+14:00"},
      {"9999-12-31T23:59:59.1+05:45"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(FormatRFC3339(*t), c.text);
  }
  // A default Time is the start of year 1, not the Unix epoch.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  // These are checked in one direction only, as their text differs from what was put in. An offset
  // of -30 seconds moves the clock back to 23:59:30, but its minutes round to zero and the sign
  // becomes plus. A tenth fractional digit is dropped.
  struct Written {
    Time t;
    std::string want;
  } written[] = {
      {Time::FromUnix(0, 0, -30), "1969-12-31T23:59:30+00:00"},  // never "-00:00"
      {Time::FromUnix(-62167219200 - 86400), "-0001-12-31T00:00:00Z"},
      {ParseRFC3339("2026-01-02T03:04:05.1234567891Z").value_or(Time()), "2026-01-02T03:04:05.123456789Z"},
  };
  for (const auto& w : written) EXPECT_EQ(FormatRFC3339(w.t), w.want);
  // Each text is close to valid. Second 60 and hour 24 are refused, a fraction needs at least one
  // digit, an offset needs its colon and must stay below 24:00, and the trailing space shows that
  // the whole text has to match.
  for (const char* bad : {"", "2026-02-30T00:00:00Z", "2026-12-14 13:58:45Z", "2026-12-14T13:58:45", "x",
                          "2026-12-14T13:58:60Z", "2026-12-14T13:58:45.Z", "2026-12-14T13:58:45+24:00",
                          "2026-12-14T13:58:45+0100", "2026-12-14T13:58:45Z ", "-001-01-01T00:00:00Z",
                          "2026-12-14T24:00:00Z", "2026-12-14T13:60:00Z", "2026-12-14T13:58:45+01:60"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

// Equal compares instants and finds 14:00+01:00 the same as 13:00Z, whereas == also compares the
// zone. The log stamp shows the clock of the stored zone, hence 14:00.
TEST(Time, OffsetKeepsInstant) {
  auto a = ParseRFC3339("2026-12-14T14:00:00+01:00");
  auto b = ParseRFC3339("2026-12-14T13:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_NE(*a, *b);  // the stored zone differs
  EXPECT_EQ(FormatLogStamp(*a), "2026-12-14 14:00:00.000");
}

// The zone is kept between time stamps, yet a change of TZ shows in the very next one, and each
// instant still gets its own side of a change to summer time.
TEST(Time, LocalZoneFollowsTZ) {
  const char* was = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer from getenv. An empty optional
  // remembers that TZ wasn't set, which is not the same as set to nothing.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  const Time winter = *ParseRFC3339("2026-01-15T12:00:00Z"), summer = *ParseRFC3339("2026-07-15T12:00:00Z");
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the offset:
  // -5:30 means 5.5 * 3600 = 19800 seconds east, and EST5 means -18000.
  struct Case {
    const char* tz;
    std::int32_t winter, summer;
  } cases[] = {
      {"UTC0", 0, 0},
      {"<+0530>-5:30", 19800, 19800},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", -18000, -14400},
      {"UTC0", 0, 0},
  };
  // Each zone is asked first of the instant the zone before it was asked of last.
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
    EXPECT_EQ(winter.Local().Offset(), c.winter) << c.tz;
    EXPECT_EQ(summer.Local().Offset(), c.summer) << c.tz;
    // Winter is asked again right after summer: an offset kept from the summer answer would give
    // 7200 instead of 3600 in the CET row.
    EXPECT_EQ(winter.Local().Offset(), c.winter) << c.tz;
  }
  // The last second before summer time and the first of it, one after the other.
  ASSERT_EQ(setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1), 0);
  // M3.5.0 is the last Sunday in March, the 29th in 2026, and the change at 02:00 local time with
  // an offset of one hour falls at 01:00Z.
  const Time change = *ParseRFC3339("2026-03-29T01:00:00Z");
  EXPECT_EQ(change.Add(-1s).Local().Offset(), 3600);
  EXPECT_EQ(change.Local().Offset(), 7200);
  EXPECT_EQ(change.Add(-1s).Local().Offset(), 3600);
  // The environment belongs to the whole process, so later tests would otherwise run in the CET
  // zone.
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(Time, ClockLayouts) {
  auto t = ParseRFC3339("2026-03-05T04:07:09-05:00");  // a Thursday
  ASSERT_TRUE(t);
  // Here %e gives a bare 5, without the padding space that strftime puts in front.
  EXPECT_EQ(FormatClock(*t, "%a %b %e %H:%M:%S"), "Thu Mar 5 04:07:09");
  // %% becomes one percent sign, and an unknown letter such as %q is left as written.
  EXPECT_EQ(FormatClock(*t, "%Y%m%d-%H%M%S %% %q"), "20260305-040709 % %q");
  EXPECT_EQ(FormatClock(t->UTC(), "%a %d"), "Thu 05");
  EXPECT_EQ(FormatClock(Time::FromUnix(-86400), "%a %Y-%m-%d"), "Wed 1969-12-31");
}

TEST(Time, Filetime) {
  EXPECT_EQ(ToFiletime(Time::FromUnix(0)), kFiletimeUnixEpoch);
  // FILETIME counts steps of 100 ns, so the nanoseconds are a multiple of 100; anything finer
  // couldn't survive the round trip.
  Time t = Time::FromUnix(1765720725, 123456700);
  EXPECT_EQ(FromFiletime(ToFiletime(t)), t);
  // Zero ticks is an ordinary time, the start of 1601, and isn't turned into the zero Time.
  EXPECT_EQ(FormatRFC3339(FromFiletime(0)), "1601-01-01T00:00:00Z");
  // Ticks before 1601 and at the ends of the range have their times, without overflow.
  EXPECT_EQ(FormatRFC3339(FromFiletime(-1)), "1600-12-31T23:59:59.9999999Z");
  for (std::int64_t ticks : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), std::int64_t{-116444736000000001}})
    EXPECT_EQ(ToFiletime(FromFiletime(ticks)), ticks) << ticks;
  // From year 1 to 1601 are 584388 days, times 86400 seconds and 10^7 ticks, counted backwards.
  EXPECT_EQ(ToFiletime(Time()), -504911232000000000);
  // Half the largest number of seconds, times 10^7, is far beyond 64 bits, so the result stops at
  // the nearest limit instead of wrapping.
  EXPECT_EQ(ToFiletime(Time::FromUnix(std::numeric_limits<std::int64_t>::max() / 2)),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ToFiletime(Time::FromUnix(std::numeric_limits<std::int64_t>::min() / 2)),
            std::numeric_limits<std::int64_t>::min());
}

// 64 bits of nanoseconds span about 292 years either way. The roughly two thousand years back to
// the zero time don't fit, so Sub gives the largest or smallest duration.
TEST(Time, SubSaturates) {
  Time now = Time::FromUnix(1765720725);
  EXPECT_EQ(now.Sub(Time()), std::chrono::nanoseconds::max());  // since the zero time
  EXPECT_EQ(Time().Sub(now), std::chrono::nanoseconds::min());
  EXPECT_EQ(now.Add(1500ms).Sub(now), 1500ms);
  EXPECT_EQ(now.Sub(now.Add(-250ms)), 250ms);
}

// Little-endian UTF-16 both ways, appended after what is already there; what can't be carried
// turns into U+FFFD, an odd trailing byte is dropped.
TEST(Utf, LittleEndianUtf16BothWays) {
  struct Case {
    const char* name;
    std::string text, bytes;
  };
  // The pair for U+1F600 comes from 0x1F600 - 0x10000 = 0xF600: the top ten bits 0x3D make D83D,
  // the low ten 0x200 make DE00, each written low byte first.
  const Case cases[] = {
      {"ASCII", "a:\\b", std::string("a\0:\0\\\0b\0", 8)},
      {"two and three bytes", "\xc3\xa9\xe2\x82\xac", std::string("\xe9\0\xac\x20", 4)},  // é €
      {"past the first plane: a pair", "\xf0\x9f\x98\x80", std::string("\x3d\xd8\x00\xde", 4)},          // U+1F600
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf::ToUtf16LE(c.text), c.bytes) << c.name;
    EXPECT_EQ(utf::FromUtf16LE(c.bytes), c.text) << c.name;
    std::string out = "xy";
    utf::AppendUtf16LE(out, c.text);
    EXPECT_EQ(out, "xy" + c.bytes) << c.name;
  }
  EXPECT_EQ(utf::ToUtf16LE("a\xff"), std::string("a\0\xfd\xff", 4)) << "an invalid byte";
  // D800 needs a low surrogate after it. The unit that follows is an ordinary letter, which must
  // not be swallowed along with the replaced one.
  EXPECT_EQ(utf::FromUtf16LE(std::string("\x00\xd8" "a\0", 4)), "\xef\xbf\xbd" "a") << "a lone surrogate";
  EXPECT_EQ(utf::FromUtf16LE(std::string("a\0b", 3)), "a") << "an odd byte at the end";
}

TEST(Utf, RoundTripAndInvalid) {
  std::string s = "a\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(utf::FromUtf16(utf::ToUtf16(s)), s);
  // One unit each for a and é, two for the character beyond U+FFFF.
  EXPECT_EQ(utf::ToUtf16(s).size(), 4u);
  EXPECT_EQ(utf::FromUtf16LE(utf::ToUtf16LE(s)), s);
  EXPECT_EQ(utf::FromUtf16(u"\xD800x"), "\xEF\xBF\xBDx");
  EXPECT_FALSE(utf::Valid("\xc0\x80"));  // overlong
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Where the input is cut must not matter: "a" and "bc" give the digest of "abc".
  Sha256 h;  // fed in pieces, as file looks do
  h.Add("a");
  h.Add("bc");
  EXPECT_EQ(h.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Sum("abc").size(), 32u);
}

TEST(Strings, Folding) {
  EXPECT_TRUE(str::EqualFold("C:\\Users\\ALEX", "c:\\users\\alex"));
  EXPECT_TRUE(str::EqualFold("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));  // ÉTÉ / été
  EXPECT_TRUE(str::EqualFold("\xc5\xb8", "\xc3\xbf"));                      // Ÿ / ÿ
  EXPECT_FALSE(str::EqualFold("\xc5\xb8", "\xc5\xba"));                     // Ÿ / ź
  EXPECT_FALSE(str::EqualFold("svchost.exe", "SVCHOST.EX"));               // ASCII of two lengths
  EXPECT_TRUE(str::HasPrefixFold("Google LLC", "google"));
  EXPECT_EQ(str::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(str::Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  // U+00A0 and U+3000 separate fields too. The literals are split because a hex escape takes every
  // hex digit after it, so \xa0b would be read as one escape.
  EXPECT_EQ(str::Fields("a\xc2\xa0" "b\xe3\x80\x80" "c\xc3\xa9"), (std::vector<std::string>{"a", "b", "c\xc3\xa9"}));
  EXPECT_EQ(str::TrimSpace("\xe2\x80\x83 x\xc2\xa0y \xc2\xa0"), "x\xc2\xa0y");  // em space, NBSP
  EXPECT_EQ(str::TrimSpace("x\xa0"), "x\xa0");  // a stray byte is not a space
}

// Simple folding maps one character to one character, so sharp s never equals "ss". Byte lengths
// may still differ, as with the three-byte Kelvin sign and k, so unequal length alone doesn't
// decide for text outside ASCII.
TEST(Strings, SimpleCaseFolding) {
  struct Case {
    const char* name;
    std::string upper;
    std::string lower;
    bool equal;
  };
  const Case cases[] = {
      {"Cyrillic", "\xd0\x96\xd0\x81\xd1\xa0", "\xd0\xb6\xd1\x91\xd1\xa1", true},      // ЖЁѠ / жёѡ
      {"Cyrillic extended-A", "\xd2\x8a\xd3\x80", "\xd2\x8b\xd3\x8f", true},            // Ҋ Ӏ / ҋ ӏ
      {"Armenian", "\xd4\xb1\xd5\x96", "\xd5\xa1\xd6\x86", true},                      // Աֆ / աֆ
      {"Georgian Asomtavruli", "\xe1\x82\xa0", "\xe2\xb4\x80", true},                  // Ⴀ / ⴀ
      {"Georgian Mtavruli", "\xe1\xb2\x90", "\xe1\x83\x90", true},                     // Ა / ა
      {"Cherokee folds to capitals", "\xe1\x8e\xa0\xe1\x8f\xb8", "\xea\xad\xb0\xe1\x8f\xb0", true},  // Ꭰᏸ / ꭰᏰ
      {"Deseret", "\xf0\x90\x90\x80\xf0\x90\x90\xa7", "\xf0\x90\x90\xa8\xf0\x90\x91\x8f", true},
      {"full-width Latin", "\xef\xbc\xa1\xef\xbc\xba", "\xef\xbd\x81\xef\xbd\x9a", true},  // ＡＺ / ａｚ
      {"Kelvin sign is k", "\xe2\x84\xaa", "k", true},
      {"long s is s", "\xc5\xbf", "s", true},
      {"capital sharp s is sharp s", "\xe1\xba\x9e", "\xc3\x9f", true},
      {"final sigma", "\xcf\x82", "\xcf\x83", true},
      {"sharp s has only a full folding", "\xc3\x9f", "ss", false},
      {"dotted capital I has none", "\xc4\xb0", "i", false},
      {"Latin extended-A pairs", "\xc4\x80\xc5\xbd", "\xc4\x81\xc5\xbe", true},  // ĀŽ / āž
      {"neighbours stay apart", "\xc4\x80", "\xc4\x82", false},               // Ā / Ă
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str::EqualFold(c.upper, c.lower), c.equal) << c.name;
    // Strings that compare equal must also fold to the same text, so that folded keys and
    // EqualFold agree.
    if (c.equal) {
      EXPECT_EQ(str::FoldCase(c.upper), str::FoldCase(c.lower)) << c.name;
    }
  }
  EXPECT_EQ(str::FoldCase("\xc3\x9f"), "\xc3\x9f");  // ß stays ß
  EXPECT_EQ(str::FoldCase("\xe1\xba\x9e"), "\xc3\x9f");
  EXPECT_EQ(str::FoldCase("\xea\xad\xb0"), "\xe1\x8e\xa0");  // Cherokee small letters fold to capitals
  EXPECT_TRUE(str::ContainsFold("C:\\Users\\\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd"));
}

// A record exercising every field rule of the JSON helper.
struct Inner {
  std::string Name;
  bool On = false;
};
// One list of names serves both directions: V is the writer or the reader, and the flags set what
// is left out or written as null.
template <class V>
void VisitFields(V& v, Inner& r) {
  v("name", r.Name, jsonx::kOmitEmpty);
  v("on", r.On, jsonx::kOmitEmpty);
}

struct Rec {
  std::int64_t Big = 0;
  std::uint64_t Huge = 0;
  std::string Text;
  std::vector<std::string> List;
  // The same type as List, but the flag makes it null when empty, where List gives [].
  std::vector<std::string> NullList;
  std::map<std::string, int> Map;
  Time When;
  Inner Sub;
  std::optional<Inner> Opt;
  jsonx::Json Raw;
};
template <class V>
void VisitFields(V& v, Rec& r) {
  v("big", r.Big);
  v("huge", r.Huge);
  v("text", r.Text, jsonx::kOmitEmpty);
  v("list", r.List);
  v("nullList", r.NullList, jsonx::kNullIfEmpty);
  v("map", r.Map, jsonx::kOmitEmpty);
  v("when", r.When);
  v("sub", r.Sub, jsonx::kOmitEmpty);
  v("opt", r.Opt, jsonx::kOmitEmpty);
  v("raw", r.Raw, jsonx::kOmitEmpty);
}

TEST(Jsonx, WriteRules) {
  Rec r;
  // Without a flag a field is written even at zero, as big and when show. Sub disappears because
  // both its fields are empty.
  EXPECT_EQ(jsonx::Marshal(r),
            R"({"big":0,"huge":0,"list":[],"nullList":null,"when":"0001-01-01T00:00:00Z"})");
  r.Big = -9007199254740993;  // not exact as a double
  r.Huge = 18446744073709551615ULL;
  r.Sub.On = true;
  // An optional that holds an empty Inner is still present, so it is written as {}, unlike Sub,
  // which is dropped when empty.
  r.Opt = Inner{};
  r.Text = "bad\xff";
  std::string out = jsonx::Marshal(r);
  EXPECT_NE(out.find(R"("big":-9007199254740993)"), std::string::npos);
  EXPECT_NE(out.find(R"("huge":18446744073709551615)"), std::string::npos);
  EXPECT_NE(out.find(R"("sub":{"on":true})"), std::string::npos);
  EXPECT_NE(out.find(R"("opt":{})"), std::string::npos);
  EXPECT_NE(out.find("\"text\":\"bad\xef\xbf\xbd\""), std::string::npos);  // replaced, not thrown
}

TEST(Jsonx, ReadRules) {
  // Values are set beforehand so that a field left alone can be told from one that was emptied.
  Rec r;
  r.List = {"keep"};
  r.NullList = {"gone"};
  r.Text = "start";
  // Keys match without regard to case, at the top and inside sub, and unknown keys are skipped.
  ASSERT_TRUE(jsonx::Unmarshal(
      R"({"BIG":-9007199254740993,"Huge":18446744073709551615,"nulllist":null,"unknown":[1,2],
          "when":"2026-01-02T03:04:05.5+02:00","SUB":{"NAME":"x"},"raw":{"b":1,"a":[true]}})",
      r));
  EXPECT_EQ(r.Big, -9007199254740993);
  EXPECT_EQ(r.Huge, 18446744073709551615ULL);
  EXPECT_EQ(r.List, std::vector<std::string>{"keep"});  // absent: unchanged
  EXPECT_TRUE(r.NullList.empty());                      // null: emptied
  EXPECT_EQ(r.Text, "start");
  EXPECT_EQ(r.Sub.Name, "x");
  EXPECT_EQ(FormatRFC3339(r.When), "2026-01-02T03:04:05.5+02:00");
  // Dump writes keys in sorted order, so a comes before b although it was read after it.
  EXPECT_EQ(jsonx::Dump(r.Raw), R"({"a":[true],"b":1})");

  Rec bad;
  auto s = jsonx::Unmarshal(R"({"big":"12","text":"ok"})", bad);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("big"), std::string::npos);
  EXPECT_EQ(bad.Text, "ok");  // the rest is still read
  EXPECT_EQ(jsonx::Unmarshal("", bad).error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(jsonx::Unmarshal("{", bad));
}

TEST(Jsonx, TypeErrorsAndRangesLeaveTheField) {
  // The starting values are not zero, so a failed read that clears or partly writes a field would
  // show.
  struct Small {
    std::int32_t I = 5;
    std::uint16_t U = 5;
    std::int64_t Big = 5;
    std::uint64_t Huge = 5;
    bool On = true;
    Time When = Time::FromUnix(7);
  };
  // Most numbers lie one step outside the range: 2^31 for i, 2^16 for u, 2^63 for big, 2^64 for
  // huge. A fraction is refused rather than cut, and 1 is not taken for true.
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {R"({"i":2147483648})", "i"},       {R"({"i":1.5})", "i"},         {R"({"u":65536})", "u"},
      {R"({"u":-1})", "u"},               {R"({"big":9223372036854775808})", "big"},
      {R"({"huge":-1})", "huge"},         {R"({"huge":18446744073709551616})", "huge"},
      {R"({"on":1})", "on"},              {R"({"when":"yesterday"})", "when"},
      {R"({"when":0})", "when"},
  };
  for (const auto& c : cases) {
    Small r;
    // Small is local to the test and a function template can't be declared inside a function, so a
    // generic lambda lists the fields instead.
    auto visit = [&](auto& v) {
      v("i", r.I);
      v("u", r.U);
      v("big", r.Big);
      v("huge", r.Huge);
      v("on", r.On);
      v("when", r.When);
    };
    auto j = jsonx::Parse(c.text);
    ASSERT_TRUE(j) << c.text;
    jsonx::Reader rd(*j);
    visit(rd);
    auto s = rd.status();
    ASSERT_FALSE(s) << c.text;
    // The message begins with the field's name, which tells the reader of a damaged record where
    // to look.
    EXPECT_TRUE(s.error().message().starts_with(std::string(c.key) + ": ")) << s.error().message();
    EXPECT_EQ(r.I, 5);
    EXPECT_EQ(r.U, 5);
    EXPECT_EQ(r.Big, 5);
    EXPECT_EQ(r.Huge, 5u);
    EXPECT_TRUE(r.On);
    EXPECT_EQ(r.When, Time::FromUnix(7));
  }
  // The extremes of 64-bit integers are read exactly; null leaves scalars alone.
  Small r;
  auto j = jsonx::Parse(
      R"({"big":-9223372036854775808,"huge":18446744073709551615,"i":-2147483648,"on":null,"when":null})");
  ASSERT_TRUE(j);
  jsonx::Reader rd(*j);
  rd("big", r.Big);
  rd("huge", r.Huge);
  rd("i", r.I);
  rd("on", r.On);
  rd("when", r.When);
  ASSERT_TRUE(rd.status());
  EXPECT_EQ(r.Big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.Huge, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.I, std::numeric_limits<std::int32_t>::min());
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.When, Time::FromUnix(7));
}

TEST(Jsonx, NestingBeyondTheBoundIsDamaged) {
  auto nested = [](int depth, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The object row has one level for the braces and kMaxDepth for the brackets, one too many. The
  // string row also holds an escaped quote before its last brace, so counting must follow escapes
  // to know that the string goes on.
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the bound", nested(jsonx::kMaxDepth), true},
      {"one past the bound", nested(jsonx::kMaxDepth + 1), false},
      {"twenty thousand levels", nested(20000), false},
      {"objects count too", "{\"a\":" + nested(jsonx::kMaxDepth) + "}", false},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{\"]", true},
  };
  for (const auto& c : cases) {
    auto j = jsonx::Parse(c.text);
    EXPECT_EQ(j.has_value(), c.ok) << c.name;
    if (!c.ok && !j) {
      EXPECT_TRUE(Is(j.error(), codes::kDamaged)) << c.name;
      EXPECT_EQ(j.error().message(), fmt::format("nested deeper than {} levels", jsonx::kMaxDepth)) << c.name;
    }
  }
  // A reader that needs more says so.
  EXPECT_TRUE(jsonx::Parse(nested(jsonx::kMaxDepth + 1), jsonx::kMaxDepth + 1));
}

TEST(Jsonx, ParseFieldsKeepsOnlyTheNamedFields) {
  const std::string text =
      R"({"ID":"a","baits":[{"id":"x","status":"no"}],"process":{"Image":"p","modules":[{"image":"m"}]},)"
      R"("verdict":{"host":true,"reasons":["r"]},"status":"open","note":{"status":"deep","id":"n"}})";
  // A dotted name picks one field inside an object, while a plain one keeps the whole value, as
  // with verdict. Names count from the top, so the id and status inside baits and note are left
  // out, and keys keep the spelling of the text.
  auto j = jsonx::ParseFields(text, {"id", "process.image", "verdict", "status"});
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(jsonx::Dump(*j),
            R"({"ID":"a","process":{"Image":"p"},"status":"open","verdict":{"host":true,"reasons":["r"]}})");
  EXPECT_EQ(jsonx::Dump(*jsonx::ParseFields(text, {})), "{}");
  // Damaged or too deep text fails as Parse says.
  for (std::string bad : {std::string(R"({"id":"a",)"), "{\"id\":" + std::string(200, '[') + std::string(200, ']') + "}"}) {
    auto whole = jsonx::Parse(bad);
    auto some = jsonx::ParseFields(bad, {"id"});
    ASSERT_FALSE(whole);
    ASSERT_FALSE(some);
    // The same message from both means a caller can change between them without handling damage
    // differently.
    EXPECT_EQ(some.error().message(), whole.error().message());
  }
}

TEST(Jsonx, ExactKeyWinsOverFoldedKey) {
  Inner in;
  // Both keys fit the field by folding. The folded one is read first and must not keep the exact
  // one out.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"NAME":"folded","name":"exact"})", in));
  EXPECT_EQ(in.Name, "exact");
}

}  // namespace
}  // namespace veq
