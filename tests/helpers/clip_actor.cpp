// A program the clipboard bait tests run in the machine model's clipboard:
//   clip_actor clipper <ms>   the test clipper, for that long
//   clip_actor wipe-once      says "ready", then empties the clipboard once after its next change
//                             and keeps its window answering until its input ends
//   clip_actor clipboard-keeper <job>   the clipboard keeper on standard input and output
//   clip_actor guard          runs one bitcoin round of a guard and says "finding <pid>", "none",
//                             or the skip or error, then keeps the guard until its input ends
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "clipbait/clipbait.h"
#include "platform/clipboard.h"

namespace p = veq::platform;

namespace {

// Ends the process when its standard input ends.
void exitAtEndOfInput() {
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::exit(0);
  }).detach();
}

int wipeOnce() {
  if (!p::RegisterWindowClass("ClipActor", p::DefWindowProc)) return 1;
  auto w = p::CreateMessageWindow("ClipActor");
  if (!w || !p::AddClipboardFormatListener(*w)) return 1;
  exitAtEndOfInput();
  std::cout << "ready" << std::endl;
  bool wiped = false;
  for (;;) {
    (void)p::MsgWaitForMultipleObjects(nullptr, std::chrono::milliseconds(100));
    p::Msg m;
    while (p::PeekMessage(m)) {
      if (m.message != p::kWmClipboardUpdate || wiped) continue;
      while (!p::OpenClipboard(*w)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      (void)p::EmptyClipboard();
      (void)p::CloseClipboard();
      wiped = true;
    }
  }
}

int guard() {
  veq::clipbait::Guard g;
  if (auto s = g.Start(); !s) {
    std::cout << "error: " << s.error().message() << std::endl;
    return 1;
  }
  auto r = g.Cycle("bitcoin");
  if (!r) std::cout << (veq::clipbait::IsSkipped(r.error()) ? "skip: " : "error: ") << r.error().message() << std::endl;
  else if (*r && (*r)->PID) std::cout << "finding " << (*r)->PID << std::endl;
  else std::cout << "none" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  g.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "clipper" && argc > 2) {
    veq::clipbait::RunFakeClipper(std::chrono::milliseconds(std::stoll(argv[2])));
    return 1;  // its window could not be made
  }
  if (mode == "wipe-once") return wipeOnce();
  if (mode == "clipboard-keeper" && argc > 2) {
    auto read = [](std::size_t most) {
      std::string in(most, '\0');
      std::cin.read(in.data(), static_cast<std::streamsize>(most));
      in.resize(static_cast<std::size_t>(std::cin.gcount()));
      return in;
    };
    auto s = veq::clipbait::RunKeeper(argv[2], read, [](std::string_view out) { std::cout << out << std::flush; });
    if (!s) std::cerr << s.error().message() << std::endl;
    return s ? 0 : 1;
  }
  if (mode == "guard") return guard();
  std::cerr << "usage: clip_actor clipper <ms> | wipe-once | guard | clipboard-keeper <job>" << std::endl;
  return 2;
}
