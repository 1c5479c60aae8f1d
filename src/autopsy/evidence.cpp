// The evidence folder of one alert: README, a copy of the program, copies of the files it
// collected and the memory image; then what the alerts' folders hold is pruned back under its size
// limit, memory images first, oldest alert first, sparing folders that another run is writing.
#include <algorithm>

#include <fmt/format.h>

#include "autopsy/internal.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/privfile.h"
#include "safefile/safefile.h"

namespace veq::autopsy::detail {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
// What pruning takes from an alert's folder, in this order.
constexpr std::string_view kPrunedKinds[] = {"memory", "staged", "program"};

Status writePrivate(std::string_view path, std::string_view data, bool append = false) {
  auto f = platform::CreatePrivateFile(path, append);
  if (!f) return Fail(f.error());
  return writeAll(*f, data);
}

// The records worth a copy: what it held open, archives, and copies of the person's real files.
bool chosen(const alerts::Staged& s) {
  return s.HeldOpen || !s.Archive.empty() || s.What.starts_with("your real") ||
         s.What.find("same bytes") != std::string::npos;
}

// Whether nobody else is writing the alert's folder right now: its mutex taken at once.
std::unique_ptr<platform::NamedMutex> spare(std::string_view alertID) {
  auto m = platform::OpenNamedMutex(evidenceMutexName(alertID), config::kLockSDDL);
  if (!m) return nullptr;
  auto r = (*m)->Wait(std::chrono::milliseconds(0));
  if (!r || *r == platform::WaitResult::Timeout) return nullptr;
  return std::move(*m);
}

}  // namespace

std::string readmeText(std::string_view id) {
  return fmt::format(
      "VEQ evidence for alert {0}\n"
      "==========================================\n"
      "\n"
      "This folder was saved by Vequell while the program it caught was\n"
      "frozen, before anything could end it. Only administrators can read it.\n"
      "\n"
      "  autopsy.json     what VEQ found: real data it opened, files it staged,\n"
      "                   addresses it was sending to (also: veq report {0})\n"
      "  program/         a copy of the program itself (renamed so it can't be run\n"
      "                   by a double-click). It is MALWARE: don't run it.\n"
      "  staged/          copies of files it had collected, when there were any.\n"
      "                   THEY MAY HOLD YOUR OWN PASSWORDS, COOKIES AND KEYS.\n"
      "  memory/          a copy of the program's memory, when one was taken.\n"
      "                   IT HOLDS WHATEVER THE PROGRAM HAD COLLECTED, WHICH MAY BE\n"
      "                   YOUR OWN PASSWORDS, COOKIES AND KEYS. Don't share it with\n"
      "                   anyone you wouldn't give those to.\n"
      "\n"
      "To share what's safe to share (the program's fingerprint, where it was\n"
      "sending, the attacker's wallet), use:  veq export-ioc {0}\n"
      "That never includes anything from staged/ or memory/.\n"
      "\n"
      "Delete this folder when you no longer need it.\n",
      id);
}

Status copyCapped(std::string_view from, std::string_view to, std::int64_t cap) {
  auto src = safefile::OpenRead(from);
  if (!src) return Fail(src.error());
  if (auto s = platform::MkdirAllPrivate(folderOf(to)); !s) return s;
  auto dst = platform::CreatePrivateFile(to);
  if (!dst) return Fail(dst.error());
  std::vector<char> buf(kCopyBuffer);
  std::int64_t left = cap, at = 0;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    auto n = platform::ReadHandle(src->Handle, std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error().Wrap(fmt::format("read {}", from)));
    if (*n == 0) break;
    std::string_view got(buf.data(), *n);
    // Zeros stay a hole: a program padded to a great size costs the evidence folder nothing.
    if (got.find_first_not_of('\0') != std::string_view::npos) {
      if (auto s = platform::SeekHandle(*dst, at); !s) return s;
      if (auto s = writeAll(*dst, got); !s) return s;
    }
    at += static_cast<std::int64_t>(*n);
    left -= static_cast<std::int64_t>(*n);
  }
  return platform::SetEndOfFile(*dst, at);
}

std::int64_t dirSize(std::string_view folder) {
  auto list = platform::ReadDir(folder);
  if (!list) return 0;
  std::int64_t total = 0;
  for (const auto& e : *list) {
    std::string p = winpath::Join({folder, e.name});
    if (e.isDir && !e.isLink) {
      total += dirSize(p);
    } else if (auto st = platform::Lstat(p)) {
      total += static_cast<std::int64_t>(st->size);
    }
  }
  return total;
}

std::vector<std::string> pruneEvidence(std::string_view root, std::string_view current, std::int64_t limit,
                                       const Time& now) {
  std::vector<std::string> removed;
  auto list = platform::ReadDir(root);
  if (!list) return removed;
  struct candidate {
    std::string path;
    std::string name;
  };
  std::vector<candidate> candidates;
  std::int64_t total = 0;
  for (const auto& e : *list) {
    if (!e.isDir || e.isLink) continue;
    std::string path = winpath::Join({root, e.name});
    // Only what pruning may take counts, the one being saved included: what other parts of VEQ
    // keep here can't make it take more of the alerts' evidence.
    for (std::string_view kind : kPrunedKinds) total += dirSize(winpath::Join({path, kind}));
    if (!paths::Same(path, current)) candidates.push_back({path, e.name});
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const std::string stamp = FormatLogStamp(now).substr(0, 16);
  for (std::string_view kind : kPrunedKinds) {
    for (const auto& c : candidates) {
      if (total <= limit) return removed;
      std::string sub = winpath::Join({c.path, kind});
      std::int64_t size = dirSize(sub);
      if (size <= 0) continue;
      auto held = spare(c.name);
      if (!held) continue;  // another run is writing that folder
      if (!platform::RemoveAll(sub)) continue;
      removed.push_back(sub);
      (void)writePrivate(winpath::Join({c.path, "removed.txt"}),
                         fmt::format("{}: VEQ removed {}/ from this folder to make room for newer evidence.\n", stamp,
                                     kind),
                         true);  // a lost line is no reason to keep the space
      total -= size;
    }
  }
  return removed;
}

Status saveEvidence(alerts::Autopsy& a, memImage* image, const Case& c, const AutopsyTools& tools,
                    evidenceHold& hold) {
  hold.take();
  std::string folder = winpath::Join({tools.EvidenceRoot, c.AlertID});
  if (auto s = platform::MkdirAllPrivate(folder); !s) return s;
  a.Evidence = folder;
  std::vector<std::string> problems;
  if (auto s = writePrivate(winpath::Join({folder, "README.txt"}), readmeText(c.AlertID)); !s)
    problems.push_back(s.error().message());
  if (image) {
    if (auto s = image->close(); !s) {
      problems.push_back("memory: " + s.error().message());
    } else if (image->written() > 0) {
      a.MemoryImage = true;
      if (image->full()) a.Notes.push_back(fmt::format("The copy of its memory stops at {} MB.", kImageCap >> 20));
    }
  }
  if (!c.Image.empty() && !c.Test) {
    std::string to = winpath::Join({folder, "program", std::string(lastElement(c.Image)) + ".sample"});
    if (auto s = copyCapped(c.Image, to, kProgramCap); !s) problems.push_back("program: " + s.error().message());
  }
  std::int64_t copied = 0;
  for (std::size_t i = 0; i < a.Staged.size(); ++i) {
    auto& s = a.Staged[i];
    // A copy that doesn't fit leaves room for later, smaller ones.
    if (!chosen(s) || copied + s.Size > kStagedCap) continue;
    std::string to = winpath::Join({folder, "staged", fmt::format("{:02d}-{}", i, lastElement(s.Path))});
    if (!copyCapped(s.Path, to, kStagedCap - copied)) continue;
    s.Saved = to;
    copied += s.Size;
  }
  for (const auto& r : pruneEvidence(tools.EvidenceRoot, folder, kEvidenceLimit, Now())) {
    if (tools.Logf) tools.Logf(fmt::format("evidence: removed {} to make room for newer evidence", r));
  }
  if (problems.empty()) return {};
  return Fail(str::Join(problems, "; "));
}

}  // namespace veq::autopsy::detail
