// `bait`: the planted baits and their health, the catalog with its fit for this PC, a bait's
// content read from the state (the bait itself is never opened), and adding, renaming, planting
// again and removing baits through the bait sync.
#include "cli/cli11.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alerts/texts.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/folders.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/state.h"
#include "install/programfiles.h"
#include "install/sync.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "svcctl/svcctl.h"
#include "ui/steps.h"
#include "ui/theme.h"

namespace veq::cli::detail {

namespace {

using alerts::Visible;

using SyncWork = std::function<Result<std::string>(const install::ProgressFn&)>;

// A bait sync: on the console a spinner line with how far it is, gone when it ends; elsewhere
// only the outcome's line that follows.
Result<std::string> synced(const Run& run, std::string_view label, const SyncWork& work) {
  // JSON output must stay free of a spinner. The work still gets a callable progress function that
  // does nothing, so it can report without a check.
  if (run.jsonMode) return work([](std::int64_t, std::int64_t, std::string_view) {});
  return ui::RunWithSpinner(label, work, {.terminal = run.opts ? run.opts->Console : nullptr});
}

Status baitList(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  // The rows are built completely before any line is printed, so the details don't depend on how
  // the console list looks.
  auto rows = nlohmann::ordered_json::array();
  for (const auto& [id, b] : st->Baits) {
    auto files = nlohmann::ordered_json::array();
    for (const auto& f : b.Files)
      if (f.Audit) files.push_back(f.Path);
    rows.push_back({{"id", id}, {"name", b.Name}, {"kind", b.Kind}, {"status", b.Status}, {"files", files}});
  }
  for (const auto& [id, w] : st->Waiting)
    rows.push_back({{"id", id}, {"name", w.Name}, {"status", "waiting"}, {"files", nlohmann::ordered_json::array()}});
  run.setOrderedDetails({{"baits", rows}});
  for (const auto& [id, b] : st->Baits) {
    // The word is padded to 8 characters before it is styled; padding afterwards would count the
    // styling's bytes and shift the column. The lines below replace this default colour for broken
    // and retired baits.
    std::string word = ui::OKStyle.Render(fmt::format("{:<8}", Visible(b.Status)));
    if (b.Status == "error" || b.Status == "missing") word = ui::CriticalStyle.Render(fmt::format("{:<8}", b.Status));
    if (b.Status == "retired") word = ui::MutedStyle.Render(fmt::format("{:<8}", "retired"));
    fmt::print(" {:<20} {} {}\n", Visible(id), word, Visible(b.Name));
    for (const auto& f : b.Files)
      if (f.Audit) fmt::print("   {}\n", ui::FaintStyle.Render(Visible(f.Path)));
  }
  // Waiting baits have a map of their own in the state and no files yet, so they are listed after
  // the planted ones with the reason in place of paths.
  for (const auto& [id, w] : st->Waiting) {
    fmt::print(" {:<20} {} {}\n", Visible(id), ui::WarnStyle.Render(fmt::format("{:<8}", "waiting")), Visible(w.Name));
    fmt::print("   {}\n", ui::FaintStyle.Render("not planted yet: Windows doesn't let VEQ make it yet. VEQ plants it by "
                                                 "itself once it may (`veq doctor` says why)"));
  }
  fmt::print("\n{}\n", ui::Hint("View one without tripping it:", "veq bait show <id>"));
  return {};
}

Status baitCatalog(Run& run) {
  // Administrator rights are asked for only once the service is installed; before that, anyone can
  // look through the catalog.
  if (svcctl::Status().state != "not installed")
    if (auto e = run.requireAdmin()) return Fail(*e);
  config::UserInfo person;
  // Unreadable settings are no error here: the fit is then worked out for the person running the
  // command, and only failing to find that person ends it.
  if (auto cfg = config::LoadConfig()) {
    person = cfg->User;
  } else {
    auto me = install::CurrentUser();
    if (!me) return Fail(me.error());
    person = *me;
  }
  std::set<std::string> planted;
  // If the state can't be read, the set stays empty: the catalog is still printed, just with
  // nothing marked as planted.
  if (auto st = config::LoadState())
    for (const auto& [id, b] : st->Baits) planted.insert(id);
  const auto plan = baits::Plan(planted, person);
  // The whole plan is walked once for each category, so the baits keep the plan's order within
  // their heading.
  for (const auto& cat : baits::Categories()) {
    // Heading's text starts with a newline of its own; the first character is cut because the
    // format already puts one in front.
    fmt::print("\n{}\n", ui::Heading(cat).substr(1));
    for (const auto& a : plan) {
      if (a.Spec.Category != cat) continue;
      const bool isPlanted = planted.contains(a.Spec.ID);
      // Planted is tested first, so a bait that is in place keeps its full mark even if the plan
      // now calls it unavailable. The second line follows the same rule and gives a reason only
      // for baits that are neither.
      const std::string mark = isPlanted      ? ui::OKStyle.Render("●")
                               : a.Available ? ui::OKStyle.Render("✓")
                                             : ui::FaintStyle.Render("–");
      const std::string second = isPlanted || a.Available ? ui::MutedStyle.Render(a.Spec.Description)
                                                          : ui::FaintStyle.Render(a.Reason);
      fmt::print(" {} {:<20} {}\n   {}\n", mark, a.Spec.ID, a.Spec.Name, second);
    }
  }
  fmt::print("\n{}    {}\n", ui::MutedStyle.Render("● planted  ✓ available  – not suitable here"),
             ui::Hint("Change:", "veq configure"));
  return {};
}

// Reads nothing but the state: looking at a bait must not trip it.
Status baitShow(Run& run, const std::string& id) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  auto it = st->Baits.find(id);
  if (it == st->Baits.end()) return Fail(exitf("no bait \"{}\" (see `veq bait list`)", id));
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : it->second.Files) {
    nlohmann::ordered_json row{{"path", f.Path}, {"size", f.Size}};
    // An empty text means the state holds no readable content, so the row gets no text field and
    // is marked binary. Windows line ends become plain newlines, for the details here and for the
    // console below.
    if (!f.Text.empty()) row["text"] = str::ReplaceAll(f.Text, "\r\n", "\n");
    row["binary"] = f.Text.empty();
    files.push_back(row);
  }
  run.setOrderedDetails({{"id", id}, {"name", it->second.Name}, {"files", files}});
  // Each line goes through Visible on its own after the split, so the line breaks are kept while
  // the content of each line is still filtered for the console.
  for (const auto& f : it->second.Files) {
    fmt::print("\n{}\n", ui::Heading(Visible(f.Path)).substr(1));
    if (f.Text.empty())
      fmt::print("{}\n", ui::MutedStyle.Render(fmt::format("(binary, {} bytes)", f.Size)));
    else
      for (const auto& line : str::Split(str::ReplaceAll(f.Text, "\r\n", "\n"), "\n")) fmt::print("{}\n", Visible(line));
  }
  return {};
}

Status baitRemove(Run& run, const std::string& id) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  std::vector<config::BaitConfig> kept;
  for (const auto& b : cfg->Baits)
    if (b.ID != id) kept.push_back(b);
  auto st = config::LoadState();
  // A bait missing from the settings may still be recorded in the state, and the sync can then
  // still clear it away. Only an id found in neither is refused; if the state can't be read, the
  // settings alone decide.
  if (kept.size() == cfg->Baits.size() && !(st && st->Baits.contains(id))) return Fail(exitf("no bait \"{}\"", id));
  std::vector<LeftFile> made;
  // Collected before the sync, because the state may no longer list the bait afterwards. Only
  // files marked as created are noted, so a file that was the person's own is not reported as a
  // leftover.
  if (st)
    if (auto it = st->Baits.find(id); it != st->Baits.end())
      for (const auto& f : it->second.Files)
        if (f.Created) made.push_back({f.Path, f.Size, f.ModTime});
  cfg->Baits = kept;
  // Saved before the sync, which works from the same changed settings. If the sync then fails, the
  // bait is already out of the settings.
  if (auto s = ops.saveConfig(*cfg); !s) return s;
  auto said = synced(run, "Taking the bait away",
                     [&](const install::ProgressFn& progress) { return install::SyncBaits(*cfg, progress); });
  // The reload runs even when the sync failed, since the saved settings have changed either way.
  // The sync's error is still the first to be reported.
  auto reloaded = reload(run);
  if (!said) return Fail(said.error());
  if (!reloaded) return reloaded;
  fmt::print("{} removed {}\n", ui::OKStyle.Render("✓"), Visible(id));
  // The disk is looked at only now, after the sync had its chance to delete the files.
  for (const auto& line : leftovers(made)) fmt::print("{}\n", line);
  return {};
}

}  // namespace

// Only reports and deletes nothing. A recorded file that is gone gives no line, so an empty result
// means that none of them is left.
std::vector<std::string> leftovers(const std::vector<LeftFile>& made) {
  std::vector<std::string> out;
  for (const auto& m : made) {
    // The name itself, never what a link there points at.
    auto info = platform::Lstat(m.path);
    if (!info) continue;
    std::string why = "it's still there";
    // Any one difference is enough: a file recorded with 120 bytes that now has 340 is described
    // as changed, with both sizes and times shown. A link counts as changed whatever its size.
    if (info->isLink || static_cast<std::int64_t>(info->size) != m.size || !info->modified.Equal(m.modified))
      why = fmt::format("it changed after VEQ made it, so it may be something else's now ({} bytes, written {}; VEQ's "
                        "was {} bytes, written {})",
                        info->size, FormatRFC3339(info->modified.UTC()), m.size, FormatRFC3339(m.modified.UTC()));
    out.push_back(" " + ui::WarnStyle.Render("!") + " " +
                  ui::InkStyle.Render("left " + Visible(m.path) + " in place: " + why +
                                      ". Delete it yourself if it's not yours."));
  }
  return out;
}

// With C:\w as the current folder, "a.txt" becomes C:\w\a.txt, while "\x" becomes C:\x, because a
// rooted path takes only the drive from it.
std::string absolutePath(std::string_view typed, std::string_view cwd) {
  if (winpath::IsAbs(typed)) return winpath::Clean(typed);
  // Rooted without a drive ("\\x", "/x"): on the current folder's drive, as Windows reads it.
  if (!typed.empty() && (typed.front() == '\\' || typed.front() == '/'))
    return winpath::Clean(std::string(winpath::VolumeName(cwd)) + std::string(typed));
  return winpath::Join({cwd, typed});
}

namespace {

// A file of the person's made a bait (created with fake passwords when it doesn't exist).
Status addFileBait(Run& run, const AnswerOps& ops, config::Config& cfg, const std::string& id, const std::string& typed,
                   const SyncWork& plant) {
  // The path arrives here already absolute; what the person typed is kept only for this message.
  auto path = baits::CustomPath(id, cfg.User);
  if (!path) return Fail(exitf("{} can't be a bait: {}", typed, path.error().message()));
  // The id is derived from the path, so adding the same file again gives the same id and the loop
  // below finds it.
  const std::string cid = install::CustomID(*path);
  for (const auto& b : cfg.Baits)
    if (b.ID == cid) return Fail(exitf("{} is already a bait", *path));
  // This is the same settings object that the plant work refers to, so the new entry has to be in
  // it before synced() runs.
  cfg.Baits.push_back({.ID = cid, .Path = *path});
  // Saved first, so a planting that fails leaves the file chosen in the settings.
  if (auto s = ops.saveConfig(cfg); !s) return s;
  auto said = synced(run, "Planting baits", plant);
  if (!said) return Fail(said.error());
  fmt::print("{} {} is now a bait ({}). {}\n", ui::OKStyle.Render("✓"), Visible(*path), cid,
             ui::MutedStyle.Render(*said));
  run.setOrderedDetails({{"id", cid}, {"path", *path}});
  return {};
}

// A bait of the catalog switched on; one that waits for its app is chosen, not yet planted.
Status addCatalogBait(Run& run, config::Config& cfg, const std::string& id, const SyncWork& plant) {
  // Has to come before synced(), because the plant work reads these same settings.
  if (auto s = install::AddCatalogBait(cfg, id); !s) return s;
  auto said = synced(run, "Planting baits", plant);
  if (!said) return Fail(said.error());
  const std::string name = baits::ByID(id).spec.Name;
  // Read again after the sync, since it is the sync that leaves a bait planted or waiting. The
  // answer decides between "chosen" and "planted" in the message.
  auto st = config::LoadState();
  if (st && st->Waiting.contains(id))
    fmt::print("{} chosen: {}. {}\n", ui::WarnStyle.Render("!"), name, ui::MutedStyle.Render(*said));
  else
    fmt::print("{} planted: {}. {}\n", ui::OKStyle.Render("✓"), name, ui::MutedStyle.Render(*said));
  return {};
}

// bait add: by path when asked, or when the argument is no catalog id.
Status baitAdd(Run& run, std::string id, bool file) {
  // The flag wins over the catalog, so a file whose name equals a catalog id can still be added by
  // its path.
  const bool byPath = file || !baits::ByID(id).found;
  // A copy of the argument from before it is made absolute, so that an error can quote what the
  // person wrote.
  const std::string typed = id;
  if (byPath) {
    // The elevated copy starts in another folder: it gets the path made absolute here.
    const std::string abs = absolutePath(id, platform::CurrentDirectory());
    // Replaces each argument equal to the typed path. This has to happen before requireAdmin,
    // which is where the elevated copy may be started with these arguments.
    for (auto& a : run.args)
      if (a == id) a = abs;
    id = abs;
  }
  if (auto e = run.requireAdmin()) return Fail(*e);
  const auto& ops = answerOps(run);
  auto cfg = ops.loadConfig();
  if (!cfg) return Fail(cfg.error());
  // Holds the settings by reference and runs later, inside either helper. Both change the settings
  // first, so the sync sees the added bait.
  const SyncWork plant = [&](const install::ProgressFn& progress) { return install::SyncBaits(*cfg, progress); };
  if (auto s = byPath ? addFileBait(run, ops, *cfg, id, typed, plant) : addCatalogBait(run, *cfg, id, plant); !s)
    return s;
  // Reached only after a successful add; the reload's own failure then becomes the result of the
  // command.
  return reload(run);
}

Status baitRename(Run& run) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = answerOps(run).loadConfig();
  if (!cfg) return Fail(cfg.error());
  // The new names are worked out in RenameBaits; the sentence it returns is what gets printed
  // below.
  auto words = synced(run, "Renaming baits",
                      [&](const install::ProgressFn& progress) { return install::RenameBaits(*cfg, progress); });
  if (!words) return Fail(words.error());
  fmt::print("{} {}. {}\n", ui::OKStyle.Render("✓"), *words, ui::Hint("See them:", "veq bait list"));
  return reload(run);
}

Status baitReplant(Run& run, const std::string& id) {
  if (auto e = run.requireAdmin()) return Fail(*e);
  auto cfg = answerOps(run).loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto words = synced(run, "Planting again", [&](const install::ProgressFn& progress) {
    return install::ReplantBait(*cfg, id, progress);
  });
  // Done before the outcome is looked at, so a replant that failed is followed by a reload too.
  // Its own error comes before one from the reload.
  auto reloaded = reload(run);
  if (!words) return Fail(words.error());
  if (!reloaded) return reloaded;
  run.setOrderedDetails({{"id", id}});
  fmt::print("{} {}\n", ui::OKStyle.Render("✓"), *words);
  return {};
}

}  // namespace

std::function<Status()> baitCmd(CLI::App& cmd, Run& run) {
  struct Flags {
    std::string id;
    bool file = false;
  };
  // One id field serves every subcommand that takes an argument. That works because exactly one
  // subcommand is accepted per call, so two of them never write to it.
  auto f = std::make_shared<Flags>();
  cmd.require_subcommand(1);
  auto* list = cmd.add_subcommand("list", "Planted baits and their health");
  // Extra words after "list" are accepted instead of ending in a usage error, and "catalog" does
  // the same.
  list->allow_extras();
  auto* catalog = cmd.add_subcommand("catalog", "Every bait VEQ knows and whether it fits this PC");
  catalog->allow_extras();
  auto* show = cmd.add_subcommand("show", "Print a bait's contents without opening (tripping) it");
  show->add_option("id", f->id, "the bait's id")->required();
  auto* add = cmd.add_subcommand("add", "Turn any file into a bait, or switch on one from the catalog");
  add->add_option("path-or-id", f->id, "a file's path or a catalog id")->required();
  add->add_flag("--file", f->file, "the argument is a file's path, even if it looks like a catalog ID");
  add->footer(
      "With a path: that file becomes a bait (created with fake passwords if it doesn't exist).\nWith an ID from "
      "`veq bait catalog` (e.g. chrome-profile): that bait is planted.");
  auto* rename = cmd.add_subcommand("rename", "Give the baits new file names, this PC's own");
  rename->footer(
      "VEQ is open source, so the names it gives baits are no secret: every install picks its own from what file\n"
      "grabbers look for. This picks again: baits whose name changes are removed and planted under the new one.\n"
      "Baits you added yourself, and fake profiles inside your browsers, stay where they are.");
  auto* replant = cmd.add_subcommand("replant", "Plant a bait again with fresh fake content");
  replant->add_option("id", f->id, "the bait's id")->required();
  replant->footer(
      "Takes the bait away and plants it again under the same name, with new fake passwords, keys and tokens (for\n"
      "the same fake person). After a catch, the thief has the old ones. Only a bait whose files are all VEQ's, as\n"
      "VEQ left them: a file of yours, or one something rewrote since, is never written over.");
  auto* remove = cmd.add_subcommand("remove", "Remove a bait");
  remove->add_option("id", f->id, "the bait's id")->required();

  // The subcommands are captured as plain pointers that belong to cmd, so cmd has to outlive the
  // returned action. The flags are kept alive by the shared pointer.
  return [&run, f, list, catalog, show, add, rename, replant, remove]() -> Status {
    if (list->parsed()) return baitList(run);
    if (catalog->parsed()) return baitCatalog(run);
    if (show->parsed()) return baitShow(run, f->id);
    if (remove->parsed()) return baitRemove(run, f->id);
    if (add->parsed()) return baitAdd(run, f->id, f->file);
    if (rename->parsed()) return baitRename(run);
    if (replant->parsed()) return baitReplant(run, f->id);
    // Parsing already insists on one subcommand, so this is reached only if one is added above
    // without a branch here.
    return Fail("unknown bait command");
  };
}

}  // namespace veq::cli::detail
