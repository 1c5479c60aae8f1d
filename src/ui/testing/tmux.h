// A tmux server of a test's own, with one window running a shell: keys are sent to it and its
// screen is read back, so the console screens are tested on a real terminal. Every wait is for
// the screen to show something, within a deadline.
//   testing::Tmux t(120, 30);
//   t.Run(demo + " steps");
//   ASSERT_TRUE(t.WaitFor("done in")) << t.Screen();
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace veq::ui::testing {

class Tmux {
 public:
  // False from Available() when tmux is not installed.
  static bool Available();
  Tmux(int cols, int rows);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool Started() const { return started_; }
  // A folder of the test's own for files the shell and the test share.
  const std::string& Dir() const { return dir_; }
  // Types the line into the shell and presses Enter.
  void Run(std::string_view line);
  // tmux key names: "C-c", "Enter", "Down", "y".
  void Keys(const std::vector<std::string>& keys);
  // Types the text literally.
  void Type(std::string_view text);
  // Pastes the text as a terminal paste (bracketed when the program asked for that).
  void Paste(std::string_view text);
  void Resize(int cols, int rows);
  // The screen's lines; with escapes, the colours and attributes as SGR sequences.
  std::string Screen(bool escapes = false);
  // Everything the window showed, its scrolled-off history too, with the lines the terminal
  // wrapped joined again: a line the program made wider than the window is one line here.
  std::string Joined();
  // A tmux format of the window, e.g. "#{cursor_flag}".
  std::string Format(std::string_view format);
  // Waits for the shell to be back in front (the program it ran has ended).
  bool WaitForShell(std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Waits for the screen to contain the text (or, with gone, to no longer contain it).
  bool WaitFor(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(30), bool gone = false);

 private:
  std::string tmux(const std::vector<std::string>& args);

  std::string dir_, socket_;
  bool started_ = false;
};

}  // namespace veq::ui::testing
