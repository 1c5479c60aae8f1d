// Clipboard primitives shared by the guard, the test clipper and the tests: the bait's window
// class, opening with retries, reading and writing formats, and saving and putting back what the
// person had copied.
#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/utf.h"
#include "clipbait/internal.h"
#include "platform/clipboard.h"

namespace veq::clipbait::detail {

namespace p = platform;

namespace {

// Reads and rewrites the clipboard in whole passes. readClipboard and writeClipboard open it
// through openClipFor, work with readFormat, readText and setFormat, which need it open, and close
// it before returning. A snapshot takes only predefined text formats and the names listed here;
// another name refuses the whole snapshot rather than saving part of it, except the two that
// leftOutName drops. Windows from makeWindow share windowProc, which passes on who emptied a
// clipboard they owned.
constexpr std::array<std::string_view, 24> kSavedNames = {
    "HTML Format",
    "Rich Text Format",
    "Rich Text Format Without Objects",
    "RTF As Text",
    "text/html",
    "text/plain",
    "text/_moz_htmlcontext",
    "text/_moz_htmlinfo",
    "text/x-moz-url-priv",
    "application/x-moz-nativehtml",
    "Chromium internal source URL",
    "Chromium internal source RFH token",
    "Chromium Web Custom MIME Data Format",
    "msSourceUrl",
    "UniformResourceLocator",
    "UniformResourceLocatorW",
    "vscode-editor-data",
    "MSDEVColumnSelect",
    "MSDEVLineSelect",
    "VisualStudioEditorOperationsLineCutCopyClipboardTag",
    "Clipboard Viewer Ignore",
    "ExcludeClipboardContentFromMonitorProcessing",
    "CanIncludeInClipboardHistory",
    "CanUploadToCloudClipboard",
};

// The window procedure of the bait's class: the guard learns who emptied the clipboard it
// owned; the keeper and the test clipper, sharing the class, ignore it.
std::int64_t windowProc(p::Hwnd w, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

}  // namespace

// Also listed in kSavedNames, so a clipboard already carrying these marks can still be saved;
// writeClipboard adds whichever the given formats lack.
const std::vector<std::string_view> kPrivacyFormats = {
    "ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};

bool textFormat(std::uint32_t id) {
  return id == p::kCfText || id == p::kCfOemText || id == p::kCfUnicodeText || id == p::kCfLocale;
}
bool savedName(std::string_view name) {
  return std::find(kSavedNames.begin(), kSavedNames.end(), name) != kSavedNames.end();
}
// Passed over by readClipboard before the check that would refuse the snapshot for an unlisted
// name.
bool leftOutName(std::string_view name) { return name == "DataObject" || name == "Ole Private Data"; }

p::Hwnd makeWindow() {
  static std::once_flag once;
  // A class name can be registered only once per process, while more than one thread may want a
  // window.
  std::call_once(once, [] { (void)p::RegisterWindowClass(kWindowClass, windowProc); });
  auto w = p::CreateMessageWindow(kWindowClass);
  return w ? *w : p::Hwnd{};
}

void pump() {
  p::Msg m;
  while (p::PeekMessage(m)) p::DispatchMessage(m);
}

// A wait of zero still makes 100 tries with 2 ms sleeps between them; a longer wait ends only when
// both the time is up and 100 tries are made.
bool openClipFor(p::Hwnd w, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (int tries = 1;; ++tries) {
    if (p::OpenClipboard(w)) return true;
    // A program emptying a clipboard this thread owns waits for the owner to handle the message
    // and holds the clipboard open meanwhile, so without pumping neither side would get on.
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (tries >= 100 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void closeClip() { (void)p::CloseClipboard(); }

std::optional<std::string> readFormat(std::uint32_t id) {
  auto data = p::GetClipboardData(id);
  if (!data) return std::nullopt;
  return *data;
}

std::string readText() {
  auto data = readFormat(p::kCfUnicodeText);
  if (!data || data->size() < 2) return {};
  // The text ends at the first zero pair, as the data may be longer: 41 00 42 00 00 00 stops at 4
  // and gives "AB". An odd last byte is dropped.
  std::size_t end = 0;
  while (end + 1 < data->size() && ((*data)[end] != 0 || (*data)[end + 1] != 0)) end += 2;
  return utf::FromUtf16LE(std::string_view(*data).substr(0, end));
}

bool setFormat(std::uint32_t id, std::string_view data) { return p::SetClipboardData(id, data).has_value(); }

std::uint32_t registerFormat(std::string_view name) { return p::RegisterClipboardFormat(name); }

std::string formatName(std::uint32_t id) {
  if (id < p::kFirstRegisteredFormat) return {};
  return p::GetClipboardFormatName(id);
}

std::string utf16z(std::string_view text) { return utf::ToUtf16LE(text) + std::string(2, '\0'); }

std::uint32_t pidOf(p::Hwnd w) {
  if (!w.value) return 0;
  auto pid = p::GetWindowThreadProcessId(w);
  return pid ? *pid : 0;
}

std::uint32_t lastInput() {
  auto t = p::GetLastInputInfo();
  return t ? *t : 0;
}

Result<Saved> readClipboard(p::Hwnd w) {
  if (!openClipFor(w, std::chrono::milliseconds(0))) return Fail(Skipped("another program has the clipboard open"));
  Saved out;
  // Read with the clipboard held open, so that no other program can replace the content between
  // the number and the formats.
  out.seq = p::GetClipboardSequenceNumber();
  std::size_t total = 0;
  // Refusals after the opening go through this, so the clipboard isn't left locked to other
  // programs.
  auto skip = [](std::string reason) {
    closeClip();
    return Fail(Skipped(reason));
  };
  for (std::uint32_t id = p::EnumClipboardFormats(0); id; id = p::EnumClipboardFormats(id)) {
    const std::string name = formatName(id);
    if (leftOutName(name)) continue;
    const std::string label = name.empty() ? fmt::format("format {}", id) : name;
    if (!textFormat(id) && !savedName(name)) return skip("the clipboard holds more than text (" + label + ")");
    auto data = readFormat(id);
    if (!data) {
      // Windows supplies these itself beside Unicode text, so a failed read is no loss; any other
      // format missing would make the saved copy incomplete.
      if (id == p::kCfText || id == p::kCfOemText || id == p::kCfLocale) continue;
      return skip("part of the clipboard couldn't be read (" + label + ")");
    }
    total += data->size();
    if (total > kMaxSaved) return skip("what's on the clipboard is very large");
    out.formats.push_back({id, name, std::move(*data)});
  }
  closeClip();
  return out;
}

// False means only that the clipboard couldn't be opened; content left alone, or a format that
// wouldn't set, still gives true.
bool writeClipboard(p::Hwnd w, const std::vector<Guard::ClipFormat>& formats,
                    const std::function<bool(std::string_view)>& isBait) {
  if (!openClipFor(w, std::chrono::seconds(3))) return false;
  const std::string text = readText();
  // A copied picture also reads as empty text, so the format count must be zero too.
  const bool empty = text.empty() && p::CountClipboardFormats() == 0;
  // What the person copied since is theirs: only a bait, an address or nothing is replaced.
  if ((isBait && isBait(text)) || Looks(text) || empty) {
    (void)p::EmptyClipboard();
    std::set<std::uint32_t> set;
    for (const auto& f : formats) {
      // Registering a known name gives its existing id, so the saved id serves only for predefined
      // formats.
      const std::uint32_t id = f.name.empty() ? f.id : registerFormat(f.name);
      if (id && setFormat(id, f.data)) set.insert(id);
    }
    if (!formats.empty()) {
      for (auto name : kPrivacyFormats) {
        const std::uint32_t id = registerFormat(name);
        if (id && !set.contains(id)) (void)setFormat(id, std::string(4, '\0'));
      }
    }
  }
  closeClip();
  return true;
}


namespace {

std::int64_t windowProc(p::Hwnd w, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  if (message != p::kWmDestroyClipboard) return p::DefWindowProc(w, message, wParam, lParam);
  // The program emptying the clipboard still has it open while this message is handled, so the
  // open window leads to it; 0 when it opened without a window.
  noteDestroyed(pidOf(p::GetOpenClipboardWindow()));
  return 0;
}

}  // namespace
}  // namespace veq::clipbait::detail
