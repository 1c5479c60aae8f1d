// JSON output mode: captured standard output, progress lines and the one result line.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/jsonx.h"
#include "base/strings.h"
#include "base/timex.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "platform/console.h"

namespace veq::cli {
namespace {

// Standard JSON as programs expect it: "<", ">", "&" and the two line separators escaped.
std::string encode(const nlohmann::ordered_json& j) {
  std::string in = jsonx::Dump(j), out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string stripEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {  // CSI: parameters, then one final byte
      std::size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      i = j;
    } else if (i + 1 < s.size() && s[i + 1] == ']') {  // OSC: up to BEL or ST
      std::size_t j = i + 2;
      while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      i = (j < s.size() && s[j] == '\x1b') ? j + 1 : j;
    } else {
      ++i;  // a two-byte escape
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Run::Shared {
  std::mutex outputLock;
  std::optional<nlohmann::ordered_json> details;
  std::unique_ptr<platform::OutputCapture> capture;  // set while standard output is captured
};

Run::Run() : shared(std::make_unique<Shared>()) {}
Run::~Run() = default;

void Run::setDetails(const nlohmann::json& value) {
  std::lock_guard lock(shared->outputLock);
  shared->details = jsonx::ToOrdered(value);
}

void Run::setOrderedDetails(const nlohmann::ordered_json& value) {
  std::lock_guard lock(shared->outputLock);
  shared->details = value;
}

void Run::step(std::string_view text) {
  if (!jsonMode || !shared->capture) return;
  nlohmann::ordered_json j;
  j["event"] = "step";
  j["text"] = std::string(text);
  j["time"] = FormatRFC3339(Now());
  std::string line = encode(j) + "\n";
  std::lock_guard lock(shared->outputLock);
  shared->capture->WriteSaved(line);
}

std::function<std::string()> Run::captureStdout() {
  auto cap = platform::CaptureStdout(kCaptureLimit);
  if (!cap) return [] { return std::string(); };  // the command prints straight to standard output
  shared->capture = std::move(*cap);
  return [this] { return shared->capture ? shared->capture->Finish() : std::string(); };
}

void Run::printJSON(const std::optional<Error>& err, std::string_view captured) {
  std::string message = plainMessage(captured);
  nlohmann::ordered_json j;
  std::lock_guard lock(shared->outputLock);
  // The error is told once: a command whose last printed line already said it is not repeated.
  if (err && message != err->message() && !message.ends_with("\n" + err->message()))
    message = message.empty() ? err->message() : message + "\n" + err->message();
  j["ok"] = !err;
  j["message"] = message;
  if (shared->details) j["details"] = *shared->details;
  std::string line = encode(j) + "\n";
  // After Finish the saved stream is standard output again; either way the line goes there.
  platform::WriteStdout(line);
}

bool banner(std::string_view line) {
  line = trimBlanks(line);
  std::string_view word = line.substr(0, line.find_first_of(" \t"));
  if (word.empty()) return false;
  static constexpr std::string_view kBlocks[] = {"▄", "▀", "█"};
  bool any = false;
  while (!word.empty()) {
    bool matched = false;
    for (auto b : kBlocks)
      if (word.starts_with(b)) {
        word.remove_prefix(b.size());
        matched = any = true;
        break;
      }
    if (!matched) return false;
  }
  return any;
}

std::string plainMessage(std::string_view text) {
  std::string clean = stripEscapes(text);
  std::vector<std::string> kept;
  std::string_view rest = clean;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trimBlanks(rest.substr(0, nl));
    // The marks in their order, again while one came off: "! ✓ text" and "✓ ! text" both end
    // as the text alone.
    for (bool again = true; again;) {
      again = false;
      for (std::string_view mark : {"✓", "✗", "!", "›", "!"}) {
        if (line.starts_with(mark) && line.size() > mark.size() && line[mark.size()] == ' ') {
          line = trimBlanks(line.substr(mark.size() + 1));
          again = true;
        }
      }
    }
    if (!line.empty() && !line.starts_with("Press Enter") && !banner(line)) kept.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return out;
}

}  // namespace veq::cli
