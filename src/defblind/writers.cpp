// The recent writers, and the records that name them.
#include "base/strings.h"
#include "base/utf.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"

namespace veq::defblind {

namespace {
// Bounds on the list: Add makes room before it appends, so the list never holds more than 512
// writers.
constexpr std::size_t kMaxWriters = 512;
constexpr auto kWriterAge = std::chrono::seconds(120);
}  // namespace

// An empty clock means real time; tests can pass their own to age the entries.
Writers::Writers(Clock now) : now_(now ? std::move(now) : Clock([] { return Now(); })) {}

void Writers::Add(Writer w) {
  Time now = now_();
  std::lock_guard lock(mu_);
  // Only the front is trimmed: a stale writer behind a fresher one waits for that one to go.
  while (!list_.empty() && (list_.front().At.Before(now.Add(-kWriterAge)) || list_.size() >= kMaxWriters))
    list_.pop_front();
  list_.push_back(std::move(w));
  // Wakes every waiter, since each has its own time window and match and only it can tell whether
  // this writer fits.
  added_.notify_all();
}

std::optional<Writer> Writers::Find(Time at, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                                    const Match& match) const {
  std::lock_guard lock(mu_);
  return findLocked(at, before, after, match);
}

std::optional<Writer> Writers::findLocked(Time at, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                                          const Match& match) const {
  // Both ends of the window count. With `at` 100 s, `before` 5 s and `after` 2 s, writers from 95
  // s to 102 s fit.
  Time from = at.Add(-before), to = at.Add(after);
  // Searched from the back, so of several that fit, the one added last wins, even if another lies
  // closer to `at`.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it)
    if (!it->At.Before(from) && !it->At.After(to) && match(it->Object)) return *it;
  return std::nullopt;
}

// Looks at once, then again after each Add, until a writer fits, `longest` has passed or a stop is
// requested. The last two give no writer.
std::optional<Writer> Writers::Wait(Time at, std::chrono::nanoseconds before, std::chrono::nanoseconds after,
                                    std::chrono::nanoseconds longest, const Match& match, std::stop_token stop) const {
  std::optional<Writer> got;
  std::unique_lock lock(mu_);
  (void)added_.wait_for(lock, stop, longest, [&] {
    // The wait holds `mu_` whenever it runs this, so it must call findLocked; Find would lock the
    // same mutex a second time.
    got = findLocked(at, before, after, match);
    return got.has_value();
  });
  return got;
}

std::size_t Writers::Size() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

// Turns the kernel's key name into the usual one: \REGISTRY\MACHINE\SOFTWARE\X becomes
// HKLM\SOFTWARE\X. A name with neither prefix comes back unchanged.
std::string NativeKey(std::string_view name) {
  constexpr std::string_view kMachine = "\\registry\\machine\\", kUser = "\\registry\\user\\";
  if (str::HasPrefixFold(name, kMachine)) return "HKLM\\" + std::string(name.substr(kMachine.size()));
  if (str::HasPrefixFold(name, kUser)) return "HKU\\" + std::string(name.substr(kUser.size()));
  return std::string(name);
}

std::optional<Writer> RegistryWrite(Time at, const std::map<std::string, std::string>& data) {
  auto field = [&](const char* n) {
    auto it = data.find(n);
    return it == data.end() ? std::string() : it->second;
  };
  std::string key = NativeKey(field("ObjectName"));
  std::int64_t pid = detail::parseNum(field("ProcessId"));
  // A missing field reads as empty, so an event without a key is dropped here. The range check
  // must come before the cast to 32 bits, which would cut a larger number to some other process's
  // id.
  if (key.empty() || pid <= 0 || pid > UINT32_MAX) return std::nullopt;
  if (field("OperationType") == "%%1906") return std::nullopt;  // a deleted value
  Writer w;
  w.At = at;
  w.PID = static_cast<std::uint32_t>(pid);
  w.Image = field("ProcessName");
  w.Object = key + "\\" + field("ObjectValueName");
  w.How = "Windows' Security log names it as the program that wrote " + w.Object;
  return w;
}

namespace {

// A cursor over little-endian fields; once a read runs past the end every later read is empty.
class reader {
 public:
  explicit reader(std::string_view b) : b_(b) {}
  bool overrun() const { return over_; }
  // Reads UTF-16 up to a zero unit, which is consumed. Text that runs out before its zero gives an
  // empty string and sets the overrun.
  std::string str() {
    std::u16string out;
    for (;;) {
      auto u = take(2);
      if (u.empty()) return {};
      char16_t c = static_cast<char16_t>(static_cast<unsigned char>(u[0]) | static_cast<unsigned char>(u[1]) << 8);
      if (c == 0) break;
      out.push_back(c);
    }
    return utf::FromUtf16(out);
  }
  std::uint64_t num(std::size_t n) {
    auto b = take(n);
    std::uint64_t v = 0;
    // Goes from the last byte to the first, as the lowest comes first in the data: bytes 34 12
    // give 0x12, then 0x1234.
    for (std::size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
    return v;
  }

 private:
  std::string_view take(std::size_t n) {
    // `pos_` never passes the end, so the subtraction cannot wrap.
    if (over_ || b_.size() - pos_ < n) {
      over_ = true;
      return {};
    }
    auto s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view b_;
  std::size_t pos_ = 0;
  bool over_ = false;
};

}  // namespace

// The fields have no index, so those not needed must still be read, in order and at their right
// size, to bring the cursor to the method, the user and the process.
std::optional<Writer> ParseWMICall(Time at, std::string_view data) {
  reader r(data);
  (void)r.str();
  (void)r.num(4);
  (void)r.num(4);
  auto method = detail::mpMethod(r.str());
  if (!method) return std::nullopt;
  (void)r.str();
  (void)r.str();
  std::string user = r.str();
  auto pid = static_cast<std::uint32_t>(r.num(4));
  auto created = static_cast<std::int64_t>(r.num(8));
  // One check at the end is enough because an overrun sticks. It keeps a cut-off record from
  // yielding a writer with a wrong id or start time.
  if (r.overrun() || pid == 0) return std::nullopt;
  Writer w;
  w.At = at;
  w.PID = pid;
  w.Created = created;
  w.Object = *method;
  w.How = "it called Defender's settings (" + *method + ") through WMI";
  if (!user.empty()) w.How += " as " + user;
  return w;
}

}  // namespace veq::defblind
