// elevation.json: the trap's task records, the audit settings it found, the keys it armed and the
// look-alike folder it made.
#include <algorithm>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "elevtrap/elevtrap.h"
#include "platform/fs.h"

namespace veq::elevtrap {

// The names here are the keys in elevation.json. Renaming one would leave the value in existing
// files unread.
template <class V>
void VisitFields(V& v, Born& r) {
  v("task", r.Task);
  v("command", r.Command);
  v("args", r.Args, jsonx::kOmitEmpty);
  v("why", r.Why);
  v("at", r.At);
}

template <class V>
void VisitFields(V& v, State& r) {
  v("tasks", r.Tasks, jsonx::kOmitEmpty);
  v("audit", r.Audit, jsonx::kOmitEmpty);
  v("keys", r.Keys, jsonx::kOmitEmpty);
  v("mock", r.Mock, jsonx::kOmitEmpty);
}

namespace {

// A file or folder that isn't there yet is a normal first start, not a failure.
bool missing(const Error& e) { return Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound); }

}  // namespace

std::unique_ptr<Store> Store::Open(std::string path, LogFunc log) {
  std::unique_ptr<Store> s(new Store(std::move(path), std::move(log)));
  auto text = platform::ReadFile(s->path_);
  if (!text) {
    // Opening never fails: the error is kept, Read gives an empty state, and write refuses from
    // then on.
    if (!missing(text.error())) s->unreadable_ = text.error();
    return s;
  }
  auto j = jsonx::Parse(*text);
  // Read into a local first, so a file that fails halfway leaves state_ empty rather than partly
  // filled.
  State state;
  if (!j || !j->is_object() || !jsonx::ReadValue(*j, state)) {
    s->damaged_ = true;
    return s;
  }
  s->state_ = std::move(state);
  return s;
}

State Store::Read() const {
  std::lock_guard lock(mu_);
  return state_;
}

Status Store::write() {
  if (unreadable_)
    return Fail(unreadable_->WithMessage(fmt::format("{} couldn't be read ({}), so VEQ won't write over it", path_,
                                                     unreadable_->message())));
  if (damaged_) {
    // Set aside, not overwritten: what it held may still be worth reading.
    const std::string aside = path_ + ".damaged-" + FormatCompactUTC(Now());
    // A file that has vanished since is fine, as nothing is left to keep. Any other failure
    // returns with damaged_ still set, so the next write tries again.
    if (auto r = platform::Rename(path_, aside); !r && !missing(r.error()))
      return Fail(r.error().Wrap(fmt::format("set aside the damaged {}", path_)));
    if (log_) log_(fmt::format("admin prompt trap: {} was damaged: set aside as {}", path_, aside));
    damaged_ = false;
  }
  const std::string folder = path_.substr(0, path_.find_last_of("\\/"));
  if (!platform::Exists(folder)) {
    // A failure here shows in the write below.
    (void)platform::MkdirAll(folder);
    (void)platform::SetOwnerOnly(folder);
  }
  return platform::WriteFileAtomic(path_, jsonx::Marshal(state_, 2), {.ownerOnly = true});
}

Status Store::Update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  // The change is made in memory before writing and stays there if the write fails.
  change(state_);
  auto& tasks = state_.Tasks;
  if (tasks.size() > kMaxTasks) {
    // Tasks may have been added out of time order, so they are sorted by time before the oldest
    // are cut from the front.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Born& a, const Born& b) { return a.At.Before(b.At); });
    tasks.erase(tasks.begin(), tasks.end() - static_cast<std::ptrdiff_t>(kMaxTasks));
  }
  return write();
}

Status Store::AddTask(std::vector<Born> records) {
  if (records.empty()) return {};
  return Update([&](State& s) {
    // Copied, because the records are moved from below. The name of the first one decides which
    // old records are replaced.
    const std::string name = records.front().Task;
    std::erase_if(s.Tasks, [&](const Born& b) { return str::EqualFold(b.Task, name); });
    for (auto& r : records) s.Tasks.push_back(std::move(r));
  });
}

Status Store::RemoveTask(std::string_view name) {
  {
    // The lock ends with this block, since Update takes it again. Returning early avoids writing
    // the file when nothing changes.
    std::lock_guard lock(mu_);
    if (std::none_of(state_.Tasks.begin(), state_.Tasks.end(),
                     [&](const Born& b) { return str::EqualFold(b.Task, name); }))
      return {};
  }
  return Update([&](State& s) { std::erase_if(s.Tasks, [&](const Born& b) { return str::EqualFold(b.Task, name); }); });
}

std::optional<Born> Store::Match(std::string_view image, std::string_view commandLine, const Expander& expand) const {
  std::lock_guard lock(mu_);
  // Walks from the end, so the record added last wins when several match.
  for (auto it = state_.Tasks.rbegin(); it != state_.Tasks.rend(); ++it)
    if (Runs(it->Command, it->Args, image, commandLine, expand)) return *it;
  return std::nullopt;
}

}  // namespace veq::elevtrap
