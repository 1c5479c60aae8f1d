// Forms answered by keys on a console of the test's own.
#include <gtest/gtest.h>

#include "ui/form.h"
#include "ui/testing/fake_terminal.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace veq::ui {
namespace {

struct Answers {
  std::string kind = "ntfy";
  std::string token;
  bool go = false;
};

// Three pages: where alerts go, a secret token (hidden for email), and the go-ahead.
Form threePages(Answers& a) {
  Form f({
      Page(Select().Title("Where?").Options({{"ntfy", "ntfy"}, {"Discord", "discord"}, {"Email", "email"}}).Value(&a.kind)),
      Page(Input()
               .Title("Token")
               .Masked()
               .Validate([](std::string_view v) -> Status {
                 if (v.size() < 4) return veq::Fail("at least 4 characters");
                 return {};
               })
               .Value(&a.token))
          .HideFunc([&a] { return a.kind == "email"; }),
      Page(Confirm().Title("Go ahead?").DescriptionFunc([&a] { return "alerts go by " + a.kind; }).Value(&a.go)),
  });
  f.WithTheme(Theme()).WithWidth(60);
  return f;
}

Status run(Form& f, testing::FakeTerminal& term) { return f.Run({.terminal = &term}); }

TEST(Form, AnsweredByKeys) {
  SetProfile({ColorDepth::kNone, true});
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    Answers want;
  } cases[] = {
      {"defaults", {"\r", "abcd\r", "\r"}, {"ntfy", "abcd", false}},
      {"down, a short token refused, then mended, yes",
       {"\x1b[B\r", "ab", "\r", "cd", "\r", "y"},
       {"discord", "abcd", true}},
      {"the hidden page is skipped", {"jj\r", "\x1b[D\r"}, {"email", "", true}},
      {"back from the last page and change", {"\r", "wxyz\r", "\x1b[Z", "\x7f\x7f" "12\r", "n"}, {"ntfy", "wx12", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    Form f = threePages(a);
    testing::FakeTerminal term;
    for (const auto& k : c.keys) term.Type(k);
    ASSERT_TRUE(run(f, term)) << term.Written();
    EXPECT_EQ(a.kind, c.want.kind);
    EXPECT_EQ(a.token, c.want.token);
    EXPECT_EQ(a.go, c.want.go);
  }
}

TEST(Form, RefusalIsShownUntilMended) {
  SetProfile({ColorDepth::kNone, true});
  Answers a;
  Form f = threePages(a);
  testing::FakeTerminal term;
  for (const char* k : {"\r", "ab\r"}) term.Type(k);
  // The keys end before the form does: that is an error, and the refusal was drawn.
  auto st = run(f, term);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsAborted(st.error()));
  EXPECT_NE(term.Written().find("at least 4 characters"), std::string::npos);
}

TEST(Form, PasteReachesOnlyTheFocusedInput) {
  SetProfile({ColorDepth::kNone, true});
  Answers a;
  Form f = threePages(a);
  testing::FakeTerminal term;
  // Pasted on the select, "jj" would move it as keys would; pasted into the input, a line break
  // becomes a blank and the escape is not typed.
  for (const char* k : {"\x1b[200~jj\r\x1b[201~", "\r", "\x1b[200~se\ncr\x1b[Aet\x1b[201~", "\r", "y"}) term.Type(k);
  ASSERT_TRUE(run(f, term));
  EXPECT_EQ(a.kind, "ntfy");
  EXPECT_EQ(a.token, "se cret");
  EXPECT_TRUE(a.go);
}

TEST(Form, MaskedInputNeverShowsTheSecret) {
  SetProfile({ColorDepth::kNone, true});
  Answers a;
  Form f = threePages(a);
  testing::FakeTerminal term;
  // Letters that nothing else on the form has: none may reach the console, even one by one. The
  // keys end on the token's page, so its last drawing holds the whole token.
  for (const char* k : {"\r", "QZ", "XJ9"}) term.Type(k);
  ASSERT_FALSE(run(f, term));
  EXPECT_EQ(a.token, "QZXJ9");
  const std::string out = StripEscapes(term.Written());
  EXPECT_EQ(out.find_first_of("QZXJ9"), std::string::npos) << out;
  EXPECT_NE(out.find("•"), std::string::npos);
}

TEST(Form, CtrlCAborts) {
  Answers a;
  Form f = threePages(a);
  testing::FakeTerminal term;
  term.Type("\x1b[B");
  term.Type("\x03");
  auto st = run(f, term);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAborted(st.error()));
}

TEST(Questions, YesNoAndChoice) {
  SetProfile({ColorDepth::kNone, true});
  testing::FakeTerminal yes;
  yes.Type("\r");
  auto r = AskYesNo({.Title = "Uninstall Vequell?", .Description = "", .Yes = "Uninstall", .No = "Cancel", .Start = false},
                    {.terminal = &yes});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // starts at the safe answer
  EXPECT_NE(yes.Written().find("Uninstall"), std::string::npos);
  // Without colours the chosen answer is still told apart: in brackets, and only it.
  EXPECT_NE(yes.Written().find("[Cancel]"), std::string::npos) << yes.Written();
  EXPECT_EQ(yes.Written().find("[Uninstall]"), std::string::npos) << yes.Written();
  testing::FakeTerminal other;  // starting at the other answer, the keys end at once
  (void)AskYesNo({.Title = "Uninstall Vequell?", .Description = "", .Yes = "Uninstall", .No = "Cancel", .Start = true},
                 {.terminal = &other});
  EXPECT_NE(other.Written().find("[Uninstall]"), std::string::npos) << other.Written();
  EXPECT_EQ(other.Written().find("[Cancel]"), std::string::npos) << other.Written();

  testing::FakeTerminal pick;
  pick.Type("\x1b[B\r");
  auto c = AskChoice("Which?", "", {{"One", "1"}, {"Two", "2"}, {"Three", "3"}}, "2", {.terminal = &pick});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "3");
}

}  // namespace
}  // namespace veq::ui
