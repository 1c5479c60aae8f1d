// `autopsy` (what VEQ found about a caught program) and `export-ioc` (the record that is safe to
// share about it).
#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "autopsy/autopsy.h"
#include "autopsy/report.h"
#include "baits/guarded.h"
#include "base/jsonx.h"
#include "base/winpath.h"
#include "config/state.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "cli/autopsy_cmds.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

// The guarded file layer as the person: never over an existing file, never through a link.
Status createAsPerson(const std::string& path, std::string_view bytes, const config::UserInfo& person) {
  // The write runs under the person's own settings, so the file layer decides on their behalf.
  // Only a result without an error counts as success.
  auto fs = baits::newFS(person);
  auto made = fs.writeNew(path, bytes);
  if (!made.err) return {};
  // A write can fail after the file was made, so the half-written file is taken away again. The
  // created mark keeps this from deleting a file that was there before, and the removal's own
  // result is dropped so that the first error is the one reported.
  if (made.created) (void)fs.remove(path);
  auto code = baits::winCode(*made.err);
  // Either code for a taken name is put on the new error, where taken() looks for it; that is what
  // lets writeNew go on to the next number. Other errors pass through as they are and end its
  // loop.
  if (code == codes::kFileExists || code == codes::kAlreadyExists) return Fail(Error(made.err->message(), code));
  return Fail(*made.err);
}

bool taken(const Error& e) { return Is(e, codes::kFileExists) || Is(e, codes::kAlreadyExists); }

}  // namespace

// Walks the text line by line and each line word by word, so a run of blanks shrinks to one and no
// word is split. The two blanks of indent come on top of the limit, and the bytes of any styling
// in the text count towards it.
std::string indentWrap(std::string_view text, int width) {
  // The maximum is taken while the value is still an int; cast first, a negative width would
  // become a huge limit and nothing would wrap.
  const std::size_t limit = static_cast<std::size_t>(std::max(width, 20));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string cur;
    bool any = false;
    std::size_t i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
      while (i < line.size() && ws(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !ws(line[j])) ++j;
      // Only blanks were left at the end of the line. Going on with an empty word would add a
      // stray blank to the output.
      if (j == i) break;
      std::string_view word = line.substr(i, j - i);
      // The first word is taken without a length test, so a word longer than the limit gets a line
      // of its own instead of pushing out an empty one.
      if (!any) {
        cur = word;
        any = true;
      } else if (cur.size() + 1 + word.size() > limit) {
        // With a limit of 20, "one two three four" is 18 bytes; a blank and "five" would make 23,
        // so the line is closed and "five" starts the next.
        out.push_back("  " + cur);
        cur = word;
      } else {
        cur += ' ';
        cur += word;
      }
      i = j;
    }
    // Runs for blank input lines too, so paragraph gaps survive and an empty text gives two
    // blanks, not nothing.
    out.push_back("  " + cur);
    if (nl == std::string_view::npos) break;
    // After a closing newline this equals the text's size, which substr allows; the result is one
    // last blank line.
    start = nl + 1;
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) joined += (k ? "\n" : "") + out[k];
  return joined;
}

Result<std::string> writeNew(std::string_view folder, std::string_view stem, std::string_view ext,
                             std::string_view bytes, const config::UserInfo& person, const CreateNewFile& create) {
  // A relative folder is refused as well, since it would otherwise depend on where the command was
  // started.
  if (folder.empty() || !winpath::IsAbs(folder)) return Fail("VEQ doesn't know your Downloads folder");
  // Lstat looks at the name itself, so a Downloads folder that is a link is turned down with the
  // same words as a missing one.
  auto info = platform::Lstat(folder);
  if (!info || info->isLink || !info->isDir)
    return Fail(fmt::format("your Downloads folder isn't there ({})", folder));
  for (int n = 1; n <= 50; ++n) {
    std::string name = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{} ({}){}", stem, n, ext);
    std::string path = winpath::Join({folder, name});
    auto s = create ? create(path, bytes, person) : createAsPerson(path, bytes, person);
    if (s) return path;
    // The create call itself tells whether the name was free, so there is no separate check that
    // could be out of date by the time of the write. Any failure other than a taken name stops the
    // search.
    if (taken(s.error())) continue;
    return Fail(s.error());
  }
  return Fail(fmt::format("too many files named {}{} in {}", stem, ext, folder));
}

void printAutopsy(const alerts::Alert& a) {
  const int width = ui::Width();
  fmt::print("\n{}\n", ui::TitleStyle.Render(a.Title));
  fmt::print("{}\n", ui::MutedStyle.Render(FormatClock(a.Time.Local(), "%a %b %e %Y, %H:%M:%S") + "  ·  alert " + a.ID));
  bool first = true;
  for (const auto& s : autopsy::Render(a)) {
    fmt::print("{}\n", ui::Heading(s.Title));
    for (const auto& l : s.Lines) {
      // Only the first line of the whole report is coloured by the autopsy's tone. Without an
      // autopsy the flag stays set, but no line is coloured.
      if (first && a.Autopsy) {
        first = false;
        auto tone = autopsy::Tone(*a.Autopsy);
        const auto& style = tone == "bad" ? ui::CriticalStyle : tone == "good" ? ui::OKStyle : ui::WarnStyle;
        // At 80 columns the limit is 76, and the indent brings a line to 78 at most. Styling comes
        // before wrapping, so its bytes are measured too.
        fmt::print("{}\n", indentWrap(style.Render(l), width - 4));
        continue;
      }
      fmt::print("{}\n", indentWrap(l, width - 4));
    }
  }
  fmt::print("\n");
}

std::function<Status()> autopsyCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string id;
    bool now = false;
  };
  // The options write into these flags during parsing, after this function has returned. The
  // returned action shares ownership, so it has to be kept until parsing is over.
  auto f = std::make_shared<Flags>();
  cmd.description("Did it take your real data? Everything VEQ found about a caught program");
  cmd.footer(
      "Shows what VEQ found out about a program it caught, while it was frozen: which of your real\npasswords, "
      "cookies, wallets and keys it had opened (from the flight recorder), what it has open,\nwhat it staged, and "
      "where it was sending. VEQ does this by itself a moment after every catch.\n\n--now looks into the program "
      "again from here (if it's still frozen), without the flight\nrecorder and the network record, which only the "
      "service has.");
  cmd.add_option("alert-id", f->id, "the alert's id, or its last part")->required();
  cmd.add_flag("--now", f->now, "look into the program again from here, if it's still frozen");
  return [&run, f]() -> Status {
    if (auto e = run.requireAdmin()) return Fail(*e);
    const auto& ops = answerOps(run);
    auto a = ops.load(f->id);
    if (!a) return Fail(a.error());
    if (f->now) {
      // Settings that can't be read don't stop the look: the case is then built with a null
      // pointer, and the state is treated the same way.
      auto settings = ops.loadConfig();
      auto state = config::LoadState();
      // Points into the local state, which therefore has to stay in place until RunLater is done.
      const config::State* st = state ? &*state : nullptr;
      auto c = autopsy::CaseFrom(*a, settings ? &*settings : nullptr, st);
      if (!c) return Fail(c.error());
      // Refused only when both hold: the case lists nothing frozen and its process is gone.
      if (c->Frozen.empty() && !procinfo::Alive(c->PID, 0))
        return Fail("the program of this alert isn't running any more: there's nothing left to look into");
      fmt::print("{}\n", ui::MutedStyle.Render("Looking into it (this can take a few seconds)…"));
      // The look can take seconds, so its result is merged inside update() into the alert handed
      // to the callback, not into the copy loaded above.
      auto made = autopsy::RunLater(*a, settings, st, paths::EvidenceDir());
      if (!made) return Fail(made.error());
      // A finished finding stays when it rests on more than this look can see.
      auto saved = ops.update(a->ID, [&](alerts::Alert& al) { al.Autopsy = autopsy::Later(al.Autopsy, *made); });
      if (!saved) return Fail(saved.error());
      // From here on the alert is the one update() gave back, so the details and the printout show
      // the merged autopsy.
      a = std::move(saved);
    }
    // Set before the branches below, so a JSON caller gets the alert's id and a null autopsy even
    // when there is none.
    run.setOrderedDetails({{"alertId", a->ID}, {"autopsy", a->Autopsy ? jsonx::ToJson(*a->Autopsy) : nullptr}});
    if (a->Autopsy) {
      if (a->Autopsy->Finished.IsZero())
        fmt::print("{}\n", ui::WarnStyle.Render("The autopsy is still running; this is what it has so far."));
      printAutopsy(*a);
      return {};
    }
    fmt::print("{}\n", ui::MutedStyle.Render("No autopsy for this alert."));
    // The missing program is tested first, because the hint about --now would be useless for an
    // alert that has none.
    if (!a->Process) {
      fmt::print("{}\n", ui::MutedStyle.Render("It isn't about a program."));
    } else if (a->Tier == "critical" || a->Did("freeze")) {
      fmt::print("{}\n", ui::Hint("If it's still frozen:", "veq autopsy " + f->id + " --now"));
    } else {
      fmt::print("{}\n", ui::MutedStyle.Render("VEQ looks into programs it caught as stealers, and anything it froze; "
                                               "this one was only noted."));
    }
    return {};
  };
}

std::function<Status()> exportIOCCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string id, output;
    bool downloads = false;
  };
  auto f = std::make_shared<Flags>();
  cmd.description("Write a file of what's safe to share about a caught program");
  cmd.footer(
      "Writes a local file with the caught program's fingerprint (SHA-256, file name, where it was, with your\nhome "
      "folder written as ~), where it was sending (bot tokens, webhooks, addresses in its own file,\nconnections), and "
      "the attacker's wallet when a clipper was caught. Nothing of yours: no file contents,\nno memory, no user name, "
      "no addresses that could be from your own data.\n\nNothing is sent anywhere. Sharing the file (with your "
      "antivirus vendor, a CERT, abuse desks) is up to you.");
  cmd.add_option("alert-id", f->id, "the alert's id, or its last part")->required();
  cmd.add_option("-o,--output", f->output, "where to write it (default: veq-ioc-<alert id>.json here)");
  cmd.add_flag("--downloads", f->downloads,
               "write it to the protected person's Downloads folder, under a new name (never over a file)");
  return [&run, f]() -> Status {
    if (auto e = run.requireAdmin()) return Fail(*e);
    const auto& ops = answerOps(run);
    auto a = ops.load(f->id);
    if (!a) return Fail(a.error());
    // A clipper's alert can lack a program and still hold the attacker's wallet, which is enough
    // for a record.
    if (!a->Process && !(a->Autopsy && !a->Autopsy->AttackerWallet.empty()))
      return Fail("this alert isn't about a program: there's nothing to share");
    config::UserInfo person;
    if (auto cfg = ops.loadConfig()) person = cfg->User;
    auto bytes = autopsy::MarshalIOC(autopsy::MakeIOC(*a, person.Profile));
    if (!bytes) return Fail(bytes.error());
    std::string path;
    if (f->downloads) {
      if (!f->output.empty()) return Fail("--downloads and --output: one or the other");
      const CreateNewFile create = run.opts ? run.opts->CreateNew : nullptr;
      // The name uses the alert's full id, since what was typed may be only its last part.
      auto w = writeNew(person.Downloads, "veq-ioc-" + a->ID, ".json", *bytes, person, create);
      if (!w) return Fail(w.error());
      path = *w;
    } else {
      path = f->output.empty() ? "veq-ioc-" + a->ID + ".json" : f->output;
      // Made absolute so that the message and the details name the full place, whatever folder the
      // command ran in. Unlike --downloads, this way replaces a file of the same name.
      path = absolutePath(path, platform::CurrentDirectory());
      // A new file renamed over the name: a link planted there is replaced, never written through.
      if (auto s = platform::WriteFileAtomic(path, *bytes); !s) return Fail(s.error());
    }
    // Parsed back from the very bytes that were written, so the details can't differ from the
    // file.
    nlohmann::json details = {{"path", path}, {"ioc", nlohmann::json::parse(*bytes)}};
    run.setDetails(details);
    fmt::print("{} Wrote {}\n", ui::OKStyle.Render("✓"), path);
    fmt::print("{}\n", ui::MutedStyle.Render("It holds the program's fingerprint and where it was sending, nothing of "
                                             "yours. Nothing was uploaded: share it only if you choose to."));
    if (!a->Autopsy)
      fmt::print("{}\n", ui::MutedStyle.Render("(This alert has no autopsy, so only its connections are in it.)"));
    return {};
  };
}

}  // namespace veq::cli::detail
