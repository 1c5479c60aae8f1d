// The page's one template: fixed markup with every value put through Escape, one inline style
// sheet, no script. Reports on the all-reports page show only as the address's fragment target.
#include "report/report.h"

namespace veq::report {

// Replaces the five characters that carry meaning in HTML, both quote marks included, so the
// result fits element text and quoted attribute values alike: a<b becomes a&lt;b. It works byte by
// byte, which leaves UTF-8 text intact because the bytes of a multi-byte character are all 0x80 or
// above. Escape a value once, at the point where it joins the markup; a second pass would turn
// &lt; into &amp;lt; and show the entity to the reader.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Must allow exactly what the template uses: the inline style sheet and the data: icon. It is
// repeated as a response header in serve.cpp, and a browser enforces both, so something newly
// allowed here stays blocked until the header allows it too. frame-ancestors appears just in the
// header, since browsers ignore it in a meta tag.
constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

// Goes into the page unescaped, so it must not contain a closing style tag. The class names are
// shared with the code: time, cmd, tag and path come from classOf, bad, good and warn from the
// tone. The .index rules replace a script: a report stays hidden until the address's fragment
// names its id, and then the listing hides instead.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--bg:#f6f7f9;--card:#fff;--ink:#111827;--muted:#5b6472;--line:#d1d5db;
--bad:#c4314b;--bad-bg:#fdecef;--warn:#b26b00;--warn-bg:#fff5e0;--good:#1e8a4c;--good-bg:#e8f6ee;--accent:#1f6fb2}
@media (prefers-color-scheme:dark){:root{--bg:#12151b;--card:#1b2028;--ink:#e5e9f0;--muted:#9aa3b2;--line:#3b4252;
--bad:#ff6b85;--bad-bg:#3a1a22;--warn:#ffc66d;--warn-bg:#3a2c12;--good:#7bd88f;--good-bg:#15301f;--accent:#7cc4ff}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:16px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif;
overflow-wrap:anywhere}
.top{display:flex;justify-content:space-between;gap:1em;flex-wrap:wrap;padding:.75em 1.25em;border-bottom:1px solid var(--line);
background:var(--card)}
.top b{letter-spacing:.02em}.top span{color:var(--muted);font-size:.9em}
main{max-width:56em;margin:0 auto;padding:1.25em}
h1{font-size:1.6em;line-height:1.25;margin:.2em 0}h2{font-size:1.1em;margin:0 0 .5em}
.meta,.muted{color:var(--muted);font-size:.9em}
.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:1em 1.25em;margin:1em 0;
break-inside:avoid}
.answer{border-width:2px 2px 2px 8px;border-color:var(--warn);background:var(--warn-bg)}
.answer.bad{border-color:var(--bad);background:var(--bad-bg)}
.answer.good{border-color:var(--good);background:var(--good-bg)}
.answer .headline{font-size:1.25em;font-weight:700;margin:0 0 .4em}
.steps{border:2px solid var(--ink)}
ul,ol{margin:.25em 0;padding-left:1.25em}li{margin:.2em 0}
dl{display:grid;grid-template-columns:minmax(6em,max-content) 1fr;gap:.3em 1em;margin:0}dt{color:var(--muted)}dd{margin:0}
.cell+.cell{margin-left:.75em}
.path,.cmd{font-family:ui-monospace,"Cascadia Mono",Consolas,monospace;font-size:.92em}
.cmd{font-weight:700;color:var(--good)}
.time{font-variant-numeric:tabular-nums;color:var(--muted)}
.tag{display:inline-block;padding:0 .5em;border-radius:999px;border:1px solid var(--line);font-size:.85em}
.dot{display:inline-block;width:.7em;height:.7em;border-radius:50%;background:var(--warn);margin-right:.4em}
.dot.bad{background:var(--bad)}.dot.good{background:var(--good)}
.list a{display:block;color:inherit;text-decoration:none;padding:.6em 0;border-top:1px solid var(--line)}
.list a:first-child{border-top:0}.list a:hover b{text-decoration:underline}
.back{color:var(--accent)}
.index .report{display:none}.index .report:target{display:block}
.index:has(.report:target) .listing{display:none}
footer{max-width:56em;margin:0 auto;padding:0 1.25em 2em;color:var(--muted);font-size:.85em}
@media (max-width:480px){main{padding:.75em}.card{padding:.8em .9em}h1{font-size:1.35em}}
@media print{:root{--bg:#fff;--card:#fff}body{background:#fff}.back{display:none}
.index .listing{display:none}.index .report{display:none}.index .report:target{display:block}}
)css";

// Writes the spans with nothing between them; the gap comes from the .cell+.cell margin. A cell
// without a class gets class="cell", a path gets class="cell path".
std::string cells(const Line& l) {
  std::string out;
  for (const auto& c : l.Cells) {
    out += "<span class=\"cell";
    if (!c.Class.empty()) {
      out += ' ';
      out += Escape(c.Class);
    }
    out += "\">";
    out += Escape(c.Text);
    out += "</span>";
  }
  return out;
}

// The tag is written as it comes, so pass a literal such as "ul" or "ol", not a value from a
// report. Labels are not printed here, and an empty vector gives an empty list element.
std::string listOf(const std::vector<Line>& lines, std::string_view tag) {
  std::string out(1, '<');
  out += tag;
  out += '>';
  for (const auto& l : lines) {
    out += "<li>";
    out += cells(l);
    out += "</li>";
  }
  out += "</";
  out += tag;
  out += '>';
  return out;
}

// The id must be the same anchor that the listing links to, or the :target rules would not find
// the report.
std::string article(const ReportView& r, bool index) {
  std::string out = "<article class=\"report\" id=\"" + Escape(r.Anchor) + "\">";
  // An empty fragment targets no report, so the style sheet hides this one and brings the listing
  // back.
  if (index) out += "<p><a class=\"back\" href=\"#\">← All reports</a></p>";
  out += "<h1>" + Escape(r.Title) + "</h1>";
  out += "<p class=\"meta\">" + Escape(r.When) + " · alert " + Escape(r.ID) + "</p>";
  // ViewOf leaves Tone empty for an alert without an autopsy; such a card takes the cautious
  // colour.
  out += "<section class=\"card answer " + Escape(r.Tone.empty() ? "warn" : r.Tone) + "\">";
  out += "<p class=\"headline\">" + Escape(r.Headline) + "</p>";
  if (!r.Summary.empty()) out += listOf(r.Summary, "ul");
  out += "</section>";
  if (!r.Steps.empty()) out += "<section class=\"card steps\"><h2>" + Escape(r.StepsTitle) + "</h2>" + listOf(r.Steps, "ol") + "</section>";
  for (const auto& s : r.Sections) {
    out += "<section class=\"card\" data-key=\"" + Escape(s.Key) + "\"><h2>" + Escape(s.Title) + "</h2>";
    // The lines of this section can carry labels, so it becomes a two-column grid. A line without
    // a label still writes an empty dt, which keeps each value in the second column.
    if (s.Key == "program") {
      out += "<dl>";
      for (const auto& l : s.Lines) out += "<dt>" + Escape(l.Label) + "</dt><dd>" + cells(l) + "</dd>";
      out += "</dl>";
    } else {
      out += listOf(s.Lines, "ul");
    }
    out += "</section>";
  }
  return out + "</article>";
}

}  // namespace

std::string Layout(const PageView& v) {
  std::string out = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + Escape(kPolicy) + "\">";
  out += "<meta name=\"referrer\" content=\"no-referrer\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<meta name=\"color-scheme\" content=\"light dark\">";
  out += "<link rel=\"icon\" href=\"data:,\">";
  // The style sheet is a string_view, which has no operator+ with a string here, hence the copy.
  out += "<title>" + Escape(v.Title) + "</title><style>" + std::string(kStyle) + "</style></head>";
  // The class picks the mode: the .index rules hide and reveal reports, while "single" has no
  // rules of its own and its report simply shows.
  out += std::string("<body class=\"") + (v.Index ? "index" : "single") + "\">";
  out += "<header class=\"top\"><b>Vequell</b><span>Shown " + Escape(v.Generated) + "</span></header><main>";
  if (v.Index) {
    out += "<section class=\"listing\"><h1>Reports</h1><p class=\"muted\">Every program VEQ caught and looked into, "
           "newest first. Pick one to see its full report.</p><div class=\"card list\">";
    if (v.Reports.empty())
      out += "<p>No reports yet. VEQ writes one each time it catches a program and looks into what it did.</p>";
    for (const auto& r : v.Reports) {
      // An empty tone leaves the dot in its base colour, the same amber as a warning.
      out += "<a href=\"#" + Escape(r.Anchor) + "\"><span class=\"dot " + Escape(r.Tone) + "\"></span><b>" +
             Escape(r.Program) + "</b> <span class=\"muted\">· " + Escape(r.When) + "</span><br>" +
             Escape(r.Headline) + "</a>";
    }
    out += "</div></section>";
  }
  // Both kinds of page carry their reports in full. The page is served once, so the index cannot
  // fetch a report later; picking one just changes the fragment.
  for (const auto& r : v.Reports) out += article(r, v.Index);
  out += "</main><footer><p>This page isn't saved anywhere on this computer. VEQ keeps its reports where only "
         "administrators can read them, because they name VEQ's bait files: a stealer that could read them would "
         "know which files to leave alone. To see a report again: " +
         Escape(v.Where) +
         ".</p><p>To keep one, print it (Ctrl+P, or ⌘P on a Mac). A copy saved on this computer could be read by any "
         "program running as you.</p></footer></body></html>";
  return out;
}

}  // namespace veq::report
