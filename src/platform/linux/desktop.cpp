// The desktop model: boxes and dialogs are recorded and answered from a per-session queue,
// windowless starts and run-as requests are recorded and never run.
#include "platform/desktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/codec.h"
#include "platform/linux/desktop_record.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace veq::platform {
namespace {

std::string desktopDir() { return MachineRoot() + "/desktop"; }

// A failed lookup counts as session 0, so the records and the answer queue fall back to that
// session.
std::uint32_t ownSession() {
  auto s = ProcessIdToSessionId(CurrentProcessId());
  return s ? *s : 0;
}

// The status is dropped on purpose: a record that can't be written must not change what the
// recorded call returns.
void record(std::string_view file, const nlohmann::json& rec) { (void)linux_impl::RecordDesktop(file, rec); }

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Takes the first answer of the session's queue under an exclusive lock (several notify
// processes of one session may answer at once).
int takeAnswer(std::uint32_t session) {
  // One file per session number holds one answer per line. A file that is missing or can't be
  // opened gives 0, the same as an answer that is no number.
  const std::string path = desktopDir() + "/answers/" + std::to_string(session);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int answer = 0;
  if (::flock(fd, LOCK_EX) == 0) {
    std::string all;
    char buf[4096];
    // Reads at the offset already gathered, so the loop ends at the end of the file or on an error
    // and the descriptor's own position is never used.
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0;) all.append(buf, n);
    auto nl = all.find('\n');
    std::string first = all.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : all.substr(nl + 1);
    // A blank first line is still taken off the queue and answers 0.
    if (!str::TrimSpace(first).empty()) {
      try {
        answer = std::stoi(std::string(str::TrimSpace(first)));
      } catch (const std::exception&) {
        answer = 0;
      }
    }
    // Writes back what follows the first line: "6\n7\n" answers 6 and leaves "7\n". The truncation
    // comes first, because the rest is shorter than the old content and would otherwise leave old
    // bytes behind it. Closing the descriptor then releases the lock.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, rest.data(), rest.size(), 0);
  }
  ::close(fd);
  return answer;
}

}  // namespace

int ShowMessageBox(const std::string& title, const std::string& text, std::uint32_t style) {
  const auto session = ownSession();
  record("boxes.jsonl", {{"kind", "box"}, {"session", session}, {"title", title}, {"text", text}, {"style", style}});
  return takeAnswer(session);
}

TaskDialogResult TaskDialog(const TaskDialogSpec& spec) {
  // With this marker file present the call returns a default result, records nothing and leaves
  // the answer queue untouched.
  if (exists(desktopDir() + "/no-task-dialog")) return {};
  const auto session = ownSession();
  record("boxes.jsonl", {{"kind", "task"},
                         {"session", session},
                         {"title", spec.title},
                         {"text", spec.heading + "\n\n" + spec.body},
                         {"style", spec.icon},
                         {"button", spec.button + "\n" + spec.note}});
  // Just a queued 100 sets the second field; an empty queue gives 0 and so false.
  return {true, takeAnswer(session) == 100};
}

Status StartNoWindow(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  nlohmann::json vars = nlohmann::json::object();
  for (const auto& e : env) {
    auto eq = e.find('=');
    // Keeps only VEQ_ entries, so the rest of the environment stays out of the record. The split
    // is at the first '=', so "VEQ_A=b=c" is stored as "b=c".
    if (eq != std::string::npos && e.starts_with("VEQ_")) vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  record("started.jsonl", {{"session", ownSession()}, {"program", program}, {"args", args}, {"env", vars}});
  return {};
}

Status ShellRunAsNoWait(const std::string& file, const std::string& params) {
  // Recorded before the answer is read, so a declined request leaves a record too. The answer file
  // is not used up: "decline" in its first line holds for later requests until the file changes.
  record("runas.jsonl", {{"session", ownSession()}, {"program", file}, {"args", codec::SplitCommandArgs(params)}});
  std::ifstream in(desktopDir() + "/runas-answer");
  std::string answer;
  if (in && std::getline(in, answer) && str::TrimSpace(answer) == "decline")
    return Fail(Error("The operation was canceled by the user.", kErrorCancelled));
  return {};
}

Status linux_impl::RecordDesktop(std::string_view file, const nlohmann::json& rec) {
  std::error_code ec;
  // The error is not looked at here, since the open below fails and reports it when the folder is
  // missing.
  std::filesystem::create_directories(desktopDir(), ec);
  const std::string path = desktopDir() + "/" + std::string(file);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Fail(OsError("record on the desktop", path));
  // dump() without an indent escapes line breaks inside strings, so a record stays on one line.
  const std::string line = rec.dump() + "\n";
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!whole) return Fail(Error("record on the desktop: " + path + ": short write"));
  return {};
}

}  // namespace veq::platform
