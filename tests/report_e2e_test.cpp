// The report page in a real browser: headless Chromium, started as the person the way the desktop
// starts their browser, fetches the page the built veq serves once, both from `veq report <id>`
// and from the desktop dialog's "Show full report" (the notify helper the service starts in the
// person's session). What the browser made of the page is then laid out again in frames 420 and
// 1280 pixels wide and measured there: no script, the alert's hostile text shown as text, and
// nothing wider than the frame.
//
// A pixel-exact golden picture is not kept: the fonts and the browser's version on the machine
// decide every pixel, and such a picture would fail on any other machine with the page intact.
// The checks below read the laid-out document instead.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/strings.h"
#include "base/timex.h"
#include "notify/envelope.h"
#include "platform/env.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "session/session.h"

namespace veq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitFor;
using ::veq::testing::IsOk;

constexpr const char* kChromium = "/usr/bin/chromium";
// What a thief's program name or a file it left may carry: markup that would run if it were
// put into the page unescaped.
constexpr std::string_view kHostile =
    R"(<script>document.title='owned'</script><img src=x onerror="document.title='owned'"> & "quoted")";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text as an attribute value in double quotes.
std::string attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The text as a script's string literal that cannot end its script element.
std::string jsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += std::string("\\") + c;
    else if (c == '<') out += "\\x3c";
    else out += c;
  }
  return out + "\"";
}

class ReportE2E : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!testing::RunningAsRoot()) GTEST_SKIP() << "starting the browser as the person needs root";
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed (scripts/deps puts it there)";
    std::filesystem::permissions(root(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    alex_ = AddPerson("alex", 1000);
    sudoWas_ = platform::GetEnvironmentVariable("SUDO_UID");
    (void)platform::RemoveEnvironmentVariable("SUDO_UID");  // the browser is the signed-in person's, whoever runs the test

    // A folder the person's browser may write in, outside the machine root.
    out_ = testing::MakeTempMachineRoot();
    ASSERT_FALSE(out_.empty());
    std::filesystem::permissions(out_, std::filesystem::perms::all);
    // The desktop's browser: reads the address on its input, as the model hands it over, and has
    // Chromium load it once and write out the document it built.
    const std::string desk = root() + "/desktop";
    std::filesystem::create_directories(desk + "/answers");
    std::filesystem::permissions(desk, std::filesystem::perms::all);
    std::filesystem::permissions(desk + "/answers", std::filesystem::perms::all);
    std::ofstream(desk + "/browser")
        << "/bin/sh\n-c\n"
        << "read -r url; d=\"$1\"; id -u > \"$d/uid\"; export HOME=\"$d\"; "
        << kChromium << " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=\"$d/profile\" "
        << "--window-size=1280,900 --dump-dom \"$url\" > \"$d/dom.tmp\" 2> \"$d/browser.err\"; "
        << "mv \"$d/dom.tmp\" \"$d/dom.html\"\nbrowser\n"
        << out_ << "\n";
  }
  void TearDown() override {
    if (sudoWas_) (void)platform::SetEnvironmentVariable("SUDO_UID", *sudoWas_);
    if (!out_.empty()) testing::RemoveTree(out_);
    MachineRootFixture::TearDown();
  }

  // A caught program's alert with an autopsy: hostile markup in its headline and in what it left,
  // and a path with no place to break a line.
  alerts::Alert caught() {
    alerts::Alert a;
    a.ID = alerts::NewID(Now());
    a.Time = Now();
    a.Kind = "read";
    a.Tier = "critical";
    a.Title = "Possible stealer read your browser passwords";
    a.Summary = "FreeRobux.exe opened a decoy Chrome profile.";
    a.Status = "open";
    a.Process = alerts::Process{.PID = 4242, .Image = R"(C:\Users\alex\Downloads\FreeRobux.exe)"};
    alerts::Autopsy au;
    au.Answer = "read";
    au.Headline = "It opened your saved passwords " + std::string(kHostile);
    au.Summary = {R"(C:\Users\alex\AppData\Local\)" + std::string(180, 'x') + R"(\Login Data)"};
    au.Left = {R"(C:\Users\alex\AppData\Roaming\)" + std::string(kHostile) + ".dat"};
    au.Sent = "nothing";
    a.Autopsy = std::move(au);
    return a;
  }

  // The document the person's browser built, once it has written it.
  std::string fetchedPage() {
    const std::string dom = out_ + "/dom.html";
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dom); }, 180s)) << readAll(out_ + "/browser.err");
    return readAll(dom);
  }

  // The page laid out again in a frame of each width, measured from the outer page's script: one
  // line a frame, "<width> <client width> <scroll width> <scripts> <images> <shown as text>".
  std::vector<std::string> measure(const std::string& page) {
    const std::string wrapper = out_ + "/measure.html";
    std::ofstream w(wrapper);
    w << "<!doctype html><meta charset=utf-8><body style=\"margin:0\">";
    for (int width : {420, 1280})
      w << "<iframe width=" << width << " height=900 style=\"border:0;display:block\" srcdoc=\"" << attr(page)
        << "\"></iframe>";
    w << "<pre id=out></pre><script>const hostile=" << jsString(kHostile) << ";addEventListener('load',()=>{const lines=[];"
      << "for(const f of document.querySelectorAll('iframe')){const d=f.contentDocument;"
      << "lines.push([f.width,d.documentElement.clientWidth,d.documentElement.scrollWidth,"
      << "d.querySelectorAll('script').length,d.querySelectorAll('img,[onerror]').length,"
      << "d.body.textContent.includes(hostile)&&d.title!=='owned'?1:0].join(' '))}"
      << "document.getElementById('out').textContent=lines.join('|')})</script>";
    w.close();
    ChildProcess chrome;
    // Its own chatter (no desktop bus here) goes to a file, not into the test's output.
    EXPECT_TRUE(chrome.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"" + out_ + "/measure.err\"", kChromium,
                              "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--user-data-dir=" + out_ + "/measure-profile", "--window-size=1800,1000",
                              "--virtual-time-budget=5000", "--dump-dom", "file://" + wrapper}));
    std::string dump;
    for (auto line = chrome.ReadLine(120s); line; line = chrome.ReadLine(120s)) dump += *line + "\n";
    (void)chrome.Wait(60s);
    auto from = dump.find("<pre id=\"out\">");
    auto to = dump.find("</pre>", from);
    if (from == std::string::npos || to == std::string::npos) return {"(no measure): " + dump.substr(0, 400)};
    from += std::string_view("<pre id=\"out\">").size();
    return str::Split(dump.substr(from, to - from), "|");
  }

  // What each report page must be, whoever served it.
  void expectLaidOut(const std::string& page) {
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(str::TrimSpace(readAll(out_ + "/uid")), "1000") << "the browser runs as the person";
    EXPECT_EQ(page.find("couldn't lay out"), std::string::npos) << page;
    EXPECT_NE(page.find("What it left behind"), std::string::npos) << "the autopsy's own sections\n" << page;
    const std::string lower = str::ToLower(page);
    EXPECT_EQ(lower.find("<script"), std::string::npos) << page;
    EXPECT_EQ(lower.find("<img"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"), std::string::npos) << page;
    auto frames = measure(page);
    ASSERT_EQ(frames.size(), 2u) << str::Join(frames, "\n");
    for (const auto& f : frames) {
      SCOPED_TRACE(f);
      auto v = str::Split(f, " ");
      ASSERT_EQ(v.size(), 6u);
      EXPECT_LE(std::stoi(v[2]), std::stoi(v[1])) << "wider than its frame of " << v[0] << " px";
      EXPECT_EQ(v[3], "0") << "no script element";
      EXPECT_EQ(v[4], "0") << "no image and no handler";
      EXPECT_EQ(v[5], "1") << "the hostile text is shown as text";
    }
  }

  platform::ModelAccount alex_;
  std::string out_;
  std::optional<std::string> sudoWas_;
};

TEST_F(ReportE2E, VeqReportServesALaidOutPageToThePersonsBrowser) {
  auto a = caught();
  ASSERT_TRUE(alerts::Save(a));
  ChildProcess veq;
  ASSERT_TRUE(veq.Start({VEQ_BINARY, "report", a.ID}));
  std::string said;
  for (auto line = veq.ReadLine(200s); line; line = veq.ReadLine(200s)) said += *line + "\n";
  auto code = veq.Wait(60s);
  ASSERT_TRUE(code.has_value()) << said;
  EXPECT_NE(said.find("http://127.0.0.1:"), std::string::npos) << said;
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(fetchedPage()));
}

// The person answers the desktop's dialog with "Show full report": the notify helper in their
// session serves the same page to their browser. The helper runs as the system account moved into
// the person's session: in this model a program running as the person can't start another (the
// start's records go to a folder only the system account may write), so the helper as the person
// fails to start the browser.
TEST_F(ReportE2E, ShowFullReportServesTheSameLaidOutPage) {
  {
    std::ofstream answers(root() + "/desktop/answers/" + std::to_string(alex_.session));
    answers << "100\n";  // the dialog's "Show full report" button
  }
  notify::Envelope e;
  e.Alert = caught();
  e.Autopsy = true;
  auto envelope = notify::Encode(e);
  ASSERT_THAT(envelope, IsOk());
  auto h = session::StartSystem(alex_.session, platform::WinPathOf(VEQ_BINARY), {"notify"});
  ASSERT_THAT(h, IsOk());
  ASSERT_TRUE(h->In.Write(*envelope));
  h->In.Close();
  const std::string page = fetchedPage();
  h->Stop(60s);
  ASSERT_NO_FATAL_FAILURE(expectLaidOut(page));
  const std::string boxes = readAll(root() + "/desktop/boxes.jsonl");
  EXPECT_NE(boxes.find("Show full report"), std::string::npos) << boxes;
  EXPECT_EQ(boxes.find("didn't open"), std::string::npos) << boxes;
}

}  // namespace
}  // namespace veq
