// The clipboard keeper: the person's clipboard saved before a bait and put back after it, by a
// short-lived process of the person, and the guard's side of that one-message exchange.

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/task.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "platform/clipboard.h"

namespace veq::clipbait {

namespace p = platform;
using namespace std::chrono_literals;

namespace detail {

namespace {

struct Wire {
  std::string bytes;
};
void JsonWrite(jsonx::OJson& out, const Wire& w) {
  if (w.bytes.empty()) out = nullptr;
  else out = codec::Base64Encode(w.bytes);
}
Status JsonRead(const jsonx::Json& in, Wire& w) {
  if (in.is_null()) {
    w.bytes.clear();
    return {};
  }
  if (!in.is_string()) return Fail("json: cannot unmarshal into the bytes of a clipboard format");
  auto b = codec::Base64Decode(in.get<std::string>());
  if (!b) return Fail(b.error());
  w.bytes = std::move(*b);
  return {};
}
bool JsonEmpty(const Wire& w) { return w.bytes.empty(); }

struct WireFormat {
  std::uint32_t ID = 0;
  std::string Name;
  Wire Data;
};
template <class V>
void VisitFields(V& v, WireFormat& r) {
  v("id", r.ID);
  v("name", r.Name, jsonx::kOmitEmpty);
  v("data", r.Data);
}

struct WireMsg {
  std::uint32_t Seq = 0;
  std::vector<WireFormat> Formats;
  std::vector<std::string> Baits;
  std::string Skip;
  bool Done = false;
  std::string Error;
};
template <class V>
void VisitFields(V& v, WireMsg& r) {
  v("seq", r.Seq, jsonx::kOmitEmpty);
  v("formats", r.Formats, jsonx::kOmitEmpty);
  v("baits", r.Baits, jsonx::kOmitEmpty);
  v("skip", r.Skip, jsonx::kOmitEmpty);
  v("done", r.Done, jsonx::kOmitEmpty);
  v("error", r.Error, jsonx::kOmitEmpty);
}

}  // namespace

std::string encodeKeeper(const KeeperMsg& m) {
  WireMsg w{m.seq, {}, m.baits, m.skip, m.done, m.error};
  for (const auto& f : m.formats) w.Formats.push_back({f.id, f.name, {f.data}});
  return jsonx::Marshal(w);
}

Result<KeeperMsg> decodeKeeper(std::string_view text) {
  WireMsg w;
  if (auto s = jsonx::Unmarshal(text, w); !s) return Fail(s.error());
  KeeperMsg m{{}, w.Seq, std::move(w.Baits), std::move(w.Skip), w.Done, std::move(w.Error)};
  for (auto& f : w.Formats) m.formats.push_back({f.ID, std::move(f.Name), std::move(f.Data.bytes)});
  return m;
}

}  // namespace detail

// ---- the keeper process ----

Status RunKeeper(std::string_view job, const std::function<std::string(std::size_t most)>& read,
                 const std::function<void(std::string_view)>& write) {
  if (job != "save" && job != "restore") return Fail(fmt::format("clipbait: no such keeper job {}", Quote(job)));
  const p::Hwnd w = detail::makeWindow();
  if (!w.value) return Fail("clipbait: could not create a window");
  detail::KeeperMsg answer;
  if (job == "save") {
    auto saved = detail::readClipboard(w);
    if (saved) {
      answer.seq = saved->seq;
      answer.formats = std::move(saved->formats);
      answer.done = true;
    } else if (IsSkipped(saved.error())) {
      answer.skip = SkipReason(saved.error());
    } else {
      answer.error = saved.error().message();
    }
  } else {
    auto asked = detail::decodeKeeper(read(detail::kMaxKeeperMessage));
    if (!asked) {
      answer.error = "reading what to put back: " + asked.error().message();
    } else {
      const auto& baits = asked->baits;
      auto isBait = [&baits](std::string_view t) { return std::find(baits.begin(), baits.end(), t) != baits.end(); };
      if (detail::writeClipboard(w, asked->formats, isBait)) answer.done = true;
      else answer.error = "couldn't open the clipboard";
    }
  }
  (void)p::DestroyWindow(w);
  write(detail::encodeKeeper(answer) + "\n");
  return {};
}

// ---- the guard's side ----

Status Guard::runKeeper(std::string_view job, const std::string& input, detail::KeeperMsg& answer) {
  auto started = AsUser({"clipboard-keeper", std::string(job)});
  if (!started) return Fail(started.error().Wrap("starting the keeper"));
  session::Helper& k = *started;
  // The reader owns the keeper's output and the writer its input, so that ending the keeper never
  // closes either under them; both end by themselves once the keeper is gone.
  Task<Result<std::string>> reader("clipboard keeper reader", [out = std::move(k.Out)]() mutable -> Result<std::string> {
    std::string all;
    for (;;) {
      auto got = out.Read(64 * 1024);
      if (!got) return Fail(got.error());
      if (got->empty()) break;
      all += *got;
      if (all.size() >= detail::kMaxKeeperMessage) {
        all.resize(detail::kMaxKeeperMessage);
        break;
      }
    }
    return all;
  }, Logf);
  // Refused, the writer's input closes with it: the keeper reads nothing, which its answer shows.
  (void)RunBeside("clipboard keeper writer", [in = std::move(k.In), input]() mutable {
    if (!input.empty()) (void)in.Write(input);  // a keeper that went early shows in its answer
    in.Close();
  }, Logf);
  // No stop ends this wait, only its deadline: the guard's own stop puts the person's clipboard
  // back through a keeper.
  const auto deadline = std::chrono::steady_clock::now() + KeeperWait;
  bool late = false;
  while (!reader.Over()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      k.Terminate(1);
      break;
    }
    // The guard's window keeps answering, which a keeper emptying the clipboard waits for.
    (void)p::MsgWaitForMultipleObjects(nullptr, 10ms);
    detail::pump();
  }
  k.Stop();
  if (late) return Fail("the keeper didn't answer in time");
  auto heard = reader.Wait({}, KeeperWait);  // over already: the answer, or nothing when the reader threw
  if (!heard) return Fail("the keeper's answer could not be read");
  auto& out = *heard;
  if (!out) return Fail(out.error());
  auto msg = detail::decodeKeeper(*out);
  if (!msg) {
    std::string shown = out->size() > 200 ? out->substr(0, 200) + "…" : *out;
    return Fail(fmt::format("the keeper said {}", Quote(shown)));
  }
  if (!msg->error.empty()) return Fail(msg->error);
  // Nothing said at all is no empty clipboard: a restore of nothing would wipe the person's.
  if (!msg->done && msg->skip.empty()) return Fail("the keeper gave no answer");
  answer = std::move(*msg);
  return {};
}

Result<detail::Saved> Guard::keeperSave() {
  detail::KeeperMsg m;
  if (auto s = runKeeper("save", "", m); !s) return Fail(s.error());
  if (!m.skip.empty()) return Fail(Skipped(m.skip));
  return detail::Saved{std::move(m.formats), m.seq};
}

Status Guard::keeperRestore() {
  detail::KeeperMsg ask;
  ask.formats = saved_;
  ask.baits = baits_;
  detail::KeeperMsg answer;
  return runKeeper("restore", detail::encodeKeeper(ask), answer);
}

}  // namespace veq::clipbait
