// Keys from the bytes a console sends: one table from VT sequences (CSI, SS3, modifiers, bracketed
// paste) to key names. Bytes that make no key are dropped, never passed on as text.
//   ui::KeyDecoder d;
//   for (auto& k : d.Feed(bytes)) handle(k);          // k.name == "up", "ctrl+c", "a", "paste"
//   if (d.Waiting()) /* nothing more 50 ms later: */ d.Flush();  // a lone ESC becomes "esc"
//
// Names: a typed character is itself ("a", "A", "é"), the blank is "space"; then "enter", "tab",
// "shift+tab", "backspace", "esc", "up", "down", "left", "right", "home", "end", "pgup",
// "pgdown", "insert", "delete", "f1".."f12", "ctrl+a".."ctrl+z", with "ctrl+", "alt+" and
// "shift+" in front as held (in that order). A bracketed paste is one key "paste" whose text is
// what was pasted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veq::ui {

struct Key {
  std::string name;
  std::string text;  // the character typed, or the pasted text
  friend bool operator==(const Key&, const Key&) = default;
};

inline constexpr std::size_t kMaxPaste = 64 * 1024;  // a longer paste keeps its first 64 KiB

class KeyDecoder {
 public:
  // The keys the bytes complete; an unfinished sequence waits for the next bytes.
  std::vector<Key> Feed(std::string_view bytes);
  // Ends what waits: a lone ESC is the key "esc"; an unfinished sequence or paste is dropped.
  std::vector<Key> Flush();
  // A sequence has begun and not ended (a paste aside): the reader flushes it when nothing follows
  // soon.
  bool Waiting() const;

 private:
  void feedPaste(std::string_view& bytes, std::vector<Key>& out);
  void skipString(std::string_view& bytes);

  std::string buf_;
  bool skipping_ = false;  // inside an OSC, DCS or other string: dropped up to its end
  bool stringBel_ = false, stringEsc_ = false;
  bool pasting_ = false;
  std::string paste_;
  std::size_t endMatched_ = 0;  // bytes of the paste's end marker seen so far
};

}  // namespace veq::ui
