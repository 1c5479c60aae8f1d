/*
 * Drives a real tmux server by running one tmux command per action, each addressed to a socket in
 * a randomly named temporary folder, which keeps tests apart from each other and from the user's
 * own server. The constructor starts session "t" and waits for its prompt; the destructor ends the
 * server, then removes the folder. Sending keys doesn't wait for their effect, so callers follow
 * with WaitFor or WaitForShell, which poll until a deadline.
 */
#include "ui/testing/tmux.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/random.h"
#include "platform/testing/child_process.h"

namespace veq::ui::testing {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";

}  // namespace

bool Tmux::Available() { return std::filesystem::exists(kTmux); }

Tmux::Tmux(int cols, int rows) {
  dir_ = (std::filesystem::temp_directory_path() / fmt::format("veq-tmux-{:016x}", platform::RandomU64())).string();
  std::filesystem::create_directories(dir_);
  socket_ = dir_ + "/sock";
  // A plain shell with a fixed prompt; the server reads no configuration of the machine's.
  tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows),
        "env", "PS1=$ ", "sh"});
  tmux({"set-option", "-g", "status", "off"});
  // The prompt's "$" shows that the shell is ready for keys. When tmux can't start, the screen
  // stays empty and this gives false after 30 seconds.
  started_ = WaitFor("$", std::chrono::seconds(30));
}

Tmux::~Tmux() {
  tmux({"kill-server"});
  std::error_code ec;
  // The overload with an error code doesn't throw for a file that can't be removed, which in a
  // destructor would end the process.
  std::filesystem::remove_all(dir_, ec);
}

// A command that can't be started gives "", the same as one that prints nothing.
std::string Tmux::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTmux, "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  veq::testing::ChildProcess p;
  if (!p.Start(argv)) return "";
  std::string out;
  while (auto line = p.ReadLine(std::chrono::seconds(30))) out += *line + "\n";
  (void)p.Wait(std::chrono::seconds(30));
  return out;
}

void Tmux::Run(std::string_view line) {
  Type(line);
  Keys({"Enter"});
}

void Tmux::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", "t"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void Tmux::Type(std::string_view text) { tmux({"send-keys", "-t", "t", "-l", std::string(text)}); }

void Tmux::Paste(std::string_view text) {
  tmux({"set-buffer", "-b", "p", std::string(text)});
  tmux({"paste-buffer", "-p", "-b", "p", "-t", "t"});
}

void Tmux::Resize(int cols, int rows) {
  tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string Tmux::Screen(bool escapes) {
  if (escapes) return tmux({"capture-pane", "-p", "-e", "-t", "t"});
  return tmux({"capture-pane", "-p", "-t", "t"});
}

std::string Tmux::Joined() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"}); }

std::string Tmux::Format(std::string_view format) {
  // The added newline has to go, or comparing with "sh" in WaitForShell would never match.
  std::string out = tmux({"display-message", "-p", "-t", "t", std::string(format)});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool Tmux::WaitForShell(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Format("#{pane_current_command}") == "sh") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Tmux::WaitFor(std::string_view text, std::chrono::milliseconds wait, bool gone) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const bool has = Screen().find(text) != std::string::npos;
    // True when the text is there and wanted, or absent and gone is set. The screen is read before
    // the clock, so even a wait of 0 looks once.
    if (has != gone) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace veq::ui::testing
