// The report page: what the autopsy of a caught program found, as one HTML page (or the page of
// all reports) rendered in memory, served once from the loopback address at an unguessable path,
// and opened in the person's browser. Nothing is written to disk.
//   auto st = report::Show(report::Page(alert), [](const std::string& url) { return report::Open(url, false); });
//   if (!st && report::IsNotOpened(st.error())) ...  // nobody came for it in 3 minutes
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"

namespace veq::report {

// One display section of an autopsy: a key, a title and text lines; the first line of "answer"
// is the headline.
struct Section {
  std::string Key, Title;
  std::vector<std::string> Lines;
};

// The autopsy's sections; an empty list when the alert has none.
using Renderer = std::function<Result<std::vector<Section>>(const alerts::Alert&)>;
// The autopsy's own sections, as `veq autopsy` prints them.
Result<std::vector<Section>> RenderAutopsy(const alerts::Alert& a);

struct Pager {
  Renderer Render = RenderAutopsy;
  std::function<Time()> Now = [] { return veq::Now(); };
  // Where reports are found again; empty: Where().
  std::string Where;
};

// ---- the view the template lays out ----

struct Cell {
  std::string Text;
  std::string Class;  // "time", "cmd", "tag", "path" or ""
};
struct Line {
  std::vector<Cell> Cells;
  std::string Label;  // the "program" section only
};
struct SectionView {
  std::string Key, Title;
  std::vector<Line> Lines;
};
struct ReportView {
  std::string ID, Anchor, Program, Title, When, Tone, Headline;
  std::vector<Line> Summary;
  std::string StepsTitle;
  std::vector<Line> Steps;
  std::vector<SectionView> Sections;
};
struct PageView {
  std::string Title;
  bool Index = false;
  std::vector<ReportView> Reports;
  std::string Where, Generated;
};

// "r-" and the id, every character other than "-", ASCII digits and letters made "_".
std::string Anchor(std::string_view id);
// The report view of one alert from its autopsy's sections.
ReportView ViewOf(const alerts::Alert& a, const std::vector<Section>& sections);
// A section's text lines as lines of cells.
std::vector<Line> LinesOf(std::string_view key, const std::vector<std::string>& lines);
// The one escaping helper: every value the page shows goes through it.
std::string Escape(std::string_view s);
// The page's HTML.
std::string Layout(const PageView& v);

// "Start menu > VEQ" when the companion app is installed, else "Start menu > VEQ reports".
std::string Where();
// The page of one alert, and the page of every alert that has an autopsy, in the order given.
std::string Page(const alerts::Alert& a, const Pager& p = {});
std::string Index(const std::vector<alerts::Alert>& list, const Pager& p = {});

// Opens an address in the person's browser: through Explorer when elevated, so the browser runs
// with normal rights, else through the shell.
Status Open(std::string_view url, bool elevated);

// ---- serving it once ----

// The error of a page nobody fetched in time, told by its code.
Error ErrNotOpened();
bool IsNotOpened(const Error& e);

class Once {
 public:
  virtual ~Once() = default;  // closes
  virtual const std::string& URL() const = 0;
  // None once the page was fetched; ErrNotOpened after the limit.
  virtual Status Wait(std::chrono::nanoseconds limit) = 0;
  // Stops the server; later requests find nothing.
  virtual void Close() = 0;
};

// Starts serving the page on 127.0.0.1 at a random path and returns at once. The first GET of
// that path, naming the server by its address, gets the page; later ones 410; anything else 404.
Result<std::unique_ptr<Once>> Serve(std::string page);

// How long a shown page waits for the browser.
inline constexpr std::chrono::seconds kPageWait{180};
// Opens a served page's address (or tells it); a failure ends the serving.
using Opener = std::function<Status(const std::string& url)>;
// The one way a page is shown: served once, opened, waited for (ErrNotOpened when nobody came
// within `wait`) and closed on every way out.
Status Show(std::string page, const Opener& open, std::chrono::nanoseconds wait = kPageWait);

}  // namespace veq::report
