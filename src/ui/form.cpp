/*
 * Asks questions in the console as pages of fields, most of which read and write a variable of the
 * caller through a pointer. Form owns a FormModel; Program hands it messages, the model passes
 * keys to the focused field, and the field's Move says whether to stay, go on or go back. Going on
 * needs an empty result from the field's Check. Entering a page calls Load on its fields, which
 * fills their state from the bound variables. Answers are written while keys arrive, so those
 * variables must outlive Run and may have changed even when the form is aborted.
 */
#include "ui/form.h"

#include <algorithm>

#include "base/strings.h"
#include "ui/segment.h"
#include "ui/text.h"
#include "ui/theme.h"

namespace veq::ui {
namespace {

// A negative count gives no blanks; cast to size_t unclamped, it would ask for an enormous string.
std::string blanks(int n) { return std::string(static_cast<std::size_t>(std::max(0, n)), ' '); }

// A note's light markup: **bold**, *italic* (also with _), `code` shown as it is; a backslash
// makes the next character plain. Escape sequences pass untouched.
std::string markup(std::string_view s) {
  std::string out;
  bool bold = false, italic = false;
  // Switches both attributes off and then turns on again what still holds, so closing one keeps
  // the other. In "**a *b* c**" the second single star writes the reset and then bold again.
  auto sgr = [&] {
    out += "\x1b[22;23m";
    if (bold) out += "\x1b[1m";
    if (italic) out += "\x1b[3m";
  };
  // A mark opens only if the same mark comes again later, so the star in "2 * 3" is printed as it
  // is.
  auto closes = [&](std::size_t from, std::string_view mark) {
    return s.find(mark, from) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\x1b') {
      // The sequence is copied in one piece, so characters inside it are not taken for marks.
      const std::size_t n = detail::EscapeLength(s, i);
      out += s.substr(i, n);
      i += n;
    } else if (c == '\\' && i + 1 < s.size()) {
      // Copies one byte; the remaining bytes of a multibyte character follow through the last
      // branch. A backslash at the very end has nothing to protect and is printed itself.
      out += s[i + 1];
      i += 2;
    } else if ((c == '*' || c == '_') && i + 1 < s.size() && s[i + 1] == c &&
               (bold || closes(i + 2, std::string(2, c)))) {
      // The doubled mark is tried before the single one, otherwise "**" would open and close
      // italic at once. While bold is on, the next doubled mark ends it without looking for a
      // partner.
      bold = !bold;
      sgr();
      i += 2;
    } else if ((c == '*' || c == '_') && (italic || closes(i + 1, std::string(1, c)))) {
      italic = !italic;
      sgr();
      i += 1;
    } else if (c == '`' && closes(i + 1, "`")) {
      // What stands between the backticks is copied without looking for marks, so `a*b*` keeps its
      // stars.
      auto end = s.find('`', i + 1);
      out += s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      out += c;
      i++;
    }
  }
  // Bold can still be on here, as in "**a `b**`", where the closing mark was found but then used
  // up as code. The reset keeps it from running into what is drawn next.
  if (bold || italic) out += "\x1b[22;23m";
  return out;
}

// Keeps the rows [offset, offset + visible) around the cursor.
int scrollTo(int cursor, int visible, int count, int offset) {
  // When everything fits, or no height is left, the list starts at its first row.
  if (visible <= 0 || visible >= count) return 0;
  if (cursor < offset) offset = cursor;
  // Moves only as far as needed: with 4 visible rows from offset 0 and the cursor on row 5, the
  // offset becomes 2 and rows 2 to 5 show.
  if (cursor >= offset + visible) offset = cursor - visible + 1;
  // Pulls the window back when it would reach past the end, for instance after it grew: offset 8
  // of 10 rows with 4 visible becomes 6.
  return std::clamp(offset, 0, count - visible);
}

// Tells characters meant for the text from other keys that carry text too: pastes arrive through
// OnPaste, and alt combinations are commands.
bool isTyped(const Key& k) {
  return !k.text.empty() && k.name != "paste" && k.name.rfind("alt+", 0) != 0;
}

}  // namespace

// Names are compared exactly, which is why the key map lists both "y" and "Y". A disabled binding
// matches nothing.
bool Binding::Matches(const Key& k) const {
  return enabled && std::find(keys.begin(), keys.end(), k.name) != keys.end();
}

// Each binding holds the key names, the key shown in the help line and its description. Input gets
// only next and back, because letters such as "k" or "y" must reach its text there.
KeyMap DefaultKeyMap() {
  KeyMap km;
  km.Quit = {{"ctrl+c"}, "ctrl+c", "quit"};
  Binding next{{"enter", "tab"}, "enter", "next"};
  Binding prev{{"shift+tab"}, "shift+tab", "back"};
  km.Note = {next, prev};
  km.Select = {{{"up", "k", "ctrl+p"}, "↑", "up"}, {{"down", "j", "ctrl+n"}, "↓", "down"}, next, prev};
  km.MultiSelect = {{{"up", "k", "ctrl+p"}, "↑", "up"},
                    {{"down", "j", "ctrl+n"}, "↓", "down"},
                    {{"space", "x"}, "space", "tick"},
                    next,
                    prev};
  km.Input = {next, prev};
  km.Confirm = {{{"left", "right", "h", "l"}, "←/→", "toggle"},
                {{"y", "Y"}, "y", "yes"},
                {{"n", "N"}, "n", "no"},
                next,
                prev};
  return km;
}

// The focused styles are filled in first and then copied to the blurred ones, where only the
// differences are set. A style added to f after the copy would be missing from unfocused fields.
FormTheme BaseTheme() {
  FormTheme t;
  FieldStyles& f = t.Focused;
  // Of the four sides only the last, the left one, gets a border: a bar beside the field.
  f.Base = Style().PaddingLeft(1).Border(ThickBorder(), false, false, false, true);
  f.Card = f.Base;
  f.Title = Style().Bold();
  f.NoteTitle = Style().Bold().MarginBottom(1);
  f.Description = Style();
  f.ErrorIndicator = Style().SetString(" *");
  f.ErrorMessage = Style();
  f.SelectSelector = Style().SetString("> ");
  f.Option = Style();
  f.NextIndicator = Style().MarginLeft(1).SetString("→");
  f.PrevIndicator = Style().MarginRight(1).SetString("←");
  f.MultiSelectSelector = Style().SetString("> ");
  f.SelectedOption = Style();
  f.SelectedPrefix = Style().SetString("[•] ");
  f.UnselectedOption = Style();
  f.UnselectedPrefix = Style().SetString("[ ] ");
  f.TextCursor = Style();
  f.TextCursorText = Style();
  f.TextPlaceholder = Style().Faint();
  f.TextPrompt = Style().SetString("> ");
  f.Text = Style();
  f.FocusedButton = Style().Padding(0, 2).MarginRight(1).Reverse();
  f.BlurredButton = Style().Padding(0, 2).MarginRight(1);
  f.NextButton = f.FocusedButton;
  t.Blurred = f;
  // The border is swapped for a hidden one and not removed, so the text keeps its column when
  // focus moves. The selectors below become two blanks for the same reason.
  t.Blurred.Base = f.Base.Border(HiddenBorder(), false, false, false, true);
  t.Blurred.Card = t.Blurred.Base;
  t.Blurred.SelectSelector = Style().SetString("  ");
  t.Blurred.MultiSelectSelector = Style().SetString("  ");
  t.Blurred.NextIndicator = Style();
  t.Blurred.PrevIndicator = Style();
  t.GroupTitle = f.Title;
  t.GroupDescription = f.Description;
  t.HelpKey = Style().Faint();
  t.HelpDesc = Style().Faint();
  t.HelpSep = Style().Faint().SetString(" • ");
  return t;
}

// Fields

template <class Self>
int Titled<Self>::inner(const FieldStyles& s, int width, bool note) const {
  // The columns left inside the frame. BaseTheme's border and padding take 2, so width 40 leaves
  // 38. The floor of 8 keeps wrapping and truncating away from zero or negative widths.
  return std::max(8, width - (note ? s.Card : s.Base).HorizontalFrame());
}

// A fixed row count wins but never exceeds the options. Without a height all options show;
// otherwise the list gets what title and description leave, and at least one row. Height 10 with a
// title and a two-line description leaves 7.
template <class Self>
int Titled<Self>::listRows(const FieldStyles& s, int width, int height, int count) const {
  if (rows_ > 0) return std::min(count, rows_);
  if (height <= 0) return count;
  const int head = (title_.empty() ? 0 : 1) +
                   (description_ ? static_cast<int>(SplitLines(Wrap(description_(), inner(s, width))).size()) : 0);
  return std::max(1, height - head);
}

// Puts title, description, body and error under each other and frames the result. A break is added
// before description and body only if something stands above them, so a field without a title does
// not begin with an empty line. Notes use the card style, and only their description has its
// markup read.
template <class Self>
std::string Titled<Self>::frame(const FieldStyles& s, int width, const std::string& body, bool note) const {
  const int w = inner(s, width, note);
  std::string out;
  if (!title_.empty()) {
    out += (note ? s.NoteTitle : s.Title).Render(Wrap(title_, w));
    if (!error_.empty()) out += s.ErrorIndicator.Render();
  }
  const std::string desc = description_ ? description_() : "";
  if (!desc.empty()) {
    if (!out.empty()) out += '\n';
    out += s.Description.Render(Wrap(note ? markup(desc) : desc, w));
  }
  if (!body.empty()) {
    if (!out.empty()) out += '\n';
    out += body;
  }
  if (!error_.empty()) out += '\n' + s.ErrorMessage.Render(Wrap(error_, w));
  return (note ? s.Card : s.Base).Render(out);
}

// A note has nothing to edit, so it only passes on the two ways of leaving it.
Field::Move Note::OnKey(const Key& k, const KeyMap& km) {
  if (km.Note.Next.Matches(k)) return Move::kNext;
  if (km.Note.Prev.Matches(k)) return Move::kPrev;
  return Move::kStay;
}

std::string Note::View(const FieldStyles& s, int width, bool) const {
  return frame(s, width, next_ ? s.NextButton.Render("Next") : "", true);
}

std::vector<const Binding*> Note::Help(const KeyMap& km) const { return {&km.Note.Next, &km.Note.Prev}; }

// Puts the cursor on the option whose value equals the bound variable. Without a match it stays on
// the first; among equal values the last one wins.
void Select::Load() {
  cursor_ = 0;
  if (value_)
    for (std::size_t i = 0; i < options_.size(); i++)
      if (options_[i].value == *value_) cursor_ = static_cast<int>(i);
}

void Select::write() {
  // With an empty option list the cursor is 0 and points at nothing, so the bound variable keeps
  // its value.
  if (value_ && cursor_ < static_cast<int>(options_.size())) *value_ = options_[static_cast<std::size_t>(cursor_)].value;
}

// Each move of the cursor is stored at once, and the ends do not wrap round.
Field::Move Select::OnKey(const Key& k, const KeyMap& km) {
  const int n = static_cast<int>(options_.size());
  if (km.Select.Up.Matches(k) && cursor_ > 0) {
    cursor_--;
    write();
  } else if (km.Select.Down.Matches(k) && cursor_ + 1 < n) {
    cursor_++;
    write();
  } else if (km.Select.Next.Matches(k)) {
    // Stores even if the cursor never moved: when the start value matched no option, accepting the
    // first one must still record it.
    write();
    return Move::kNext;
  } else if (km.Select.Prev.Matches(k)) {
    return Move::kPrev;
  }
  return Move::kStay;
}

std::string Select::View(const FieldStyles& s, int width, bool) const {
  const int count = static_cast<int>(options_.size());
  const int visible = listRows(s, width, height_, count);
  // The offset is kept between drawings, so the window scrolls only when the cursor leaves it.
  offset_ = scrollTo(cursor_, visible, count, offset_);
  std::vector<std::string> rows;
  const int room = inner(s, width) - StringWidth(s.SelectSelector.Render());
  for (int i = offset_; i < std::min(count, offset_ + visible); i++) {
    const auto& o = options_[static_cast<std::size_t>(i)];
    // The other rows get blanks as wide as the selector, so the labels stay in one column.
    const std::string mark = i == cursor_ ? s.SelectSelector.Render() : blanks(StringWidth(s.SelectSelector.Render()));
    rows.push_back(mark + s.Option.Render(Truncate(o.label, room)));
  }
  return frame(s, width, str::Join(rows, "\n"));
}

std::vector<const Binding*> Select::Help(const KeyMap& km) const {
  return {&km.Select.Up, &km.Select.Down, &km.Select.Next, &km.Select.Prev};
}

// Ticks the options found in the bound list. Values there that match no option have no place in
// ticked_ and are gone after the next write.
void MultiSelect::Load() {
  ticked_.assign(options_.size(), false);
  if (value_)
    for (std::size_t i = 0; i < options_.size(); i++)
      ticked_[i] = std::find(value_->begin(), value_->end(), options_[i].value) != value_->end();
  cursor_ = 0;
}

// Builds the list anew from the ticks, so the values come in option order and not in the order
// they were ticked.
void MultiSelect::write() {
  if (!value_) return;
  value_->clear();
  for (std::size_t i = 0; i < options_.size(); i++)
    if (ticked_[i]) value_->push_back(options_[i].value);
}

// Asks the validator about the current ticks and returns its message, or an empty text when it
// agrees or there is none. The model takes empty text as leave to go on.
std::string MultiSelect::Check() {
  if (!validate_) return "";
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < options_.size(); i++)
    if (ticked_[i]) chosen.push_back(options_[i].value);
  auto st = validate_(chosen);
  return st ? "" : st.error().message();
}

Field::Move MultiSelect::OnKey(const Key& k, const KeyMap& km) {
  const int n = static_cast<int>(options_.size());
  // The toggle below indexes ticked_ by the cursor, so both lists must have the same length first.
  if (ticked_.size() != options_.size()) Load();
  if (km.MultiSelect.Up.Matches(k) && cursor_ > 0) {
    cursor_--;
  } else if (km.MultiSelect.Down.Matches(k) && cursor_ + 1 < n) {
    cursor_++;
  } else if (km.MultiSelect.Toggle.Matches(k) && cursor_ < n) {
    ticked_[static_cast<std::size_t>(cursor_)] = !ticked_[static_cast<std::size_t>(cursor_)];
    write();
    // Checked again only while an error shows: the message goes away once the choice is right, but
    // none appears before the first try to go on.
    if (!error_.empty()) error_ = Check();
  } else if (km.MultiSelect.Next.Matches(k)) {
    // Nothing is written here, since each tick has already been stored.
    return Move::kNext;
  } else if (km.MultiSelect.Prev.Matches(k)) {
    return Move::kPrev;
  }
  return Move::kStay;
}

std::string MultiSelect::View(const FieldStyles& s, int width, bool) const {
  const int count = static_cast<int>(options_.size());
  const int visible = listRows(s, width, height_, count);
  offset_ = scrollTo(cursor_, visible, count, offset_);
  const std::string selector = s.MultiSelectSelector.Render();
  std::vector<std::string> rows;
  for (int i = offset_; i < std::min(count, offset_ + visible); i++) {
    const auto idx = static_cast<std::size_t>(i);
    // Options without a tick entry, as before the first Load, are drawn as not ticked.
    const bool on = idx < ticked_.size() && ticked_[idx];
    const std::string prefix = on ? s.SelectedPrefix.Render() : s.UnselectedPrefix.Render();
    // Measured for each row, because the ticked and unticked prefixes of a theme may differ in
    // width.
    const int room = inner(s, width) - StringWidth(selector) - StringWidth(prefix);
    const std::string label = Truncate(options_[idx].label, room);
    rows.push_back((i == cursor_ ? selector : blanks(StringWidth(selector))) + prefix +
                   (on ? s.SelectedOption : s.UnselectedOption).Render(label));
  }
  return frame(s, width, str::Join(rows, "\n"));
}

std::vector<const Binding*> MultiSelect::Help(const KeyMap& km) const {
  return {&km.MultiSelect.Up, &km.MultiSelect.Down, &km.MultiSelect.Toggle, &km.MultiSelect.Next,
          &km.MultiSelect.Prev};
}

void Input::Load() {
  chars_.clear();
  if (value_) {
    const std::string& v = *value_;
    for (std::size_t i = 0; i < v.size();) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so they join the byte before them:
      // "é", C3 A9, becomes one entry. The cursor and the erasing keys thus work on whole code
      // points, never on half of one.
      std::size_t len = 1;
      while (i + len < v.size() && (static_cast<unsigned char>(v[i + len]) & 0xC0) == 0x80) len++;
      chars_.push_back(v.substr(i, len));
      i += len;
    }
  }
  pos_ = chars_.size();
}

// Copies the characters to the bound variable after an edit and, while an error shows, refreshes
// it.
void Input::write() {
  if (!value_) return;
  value_->clear();
  for (const auto& c : chars_) *value_ += c;
  if (!error_.empty()) error_ = Check();
}

// Typed or pasted text: printable characters only; line breaks and tabs become blanks.
void Input::insert(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // NextSegment moves i past the piece it returns, so the loop goes on even when that piece is
    // dropped.
    auto seg = detail::NextSegment(text, i);
    std::string_view piece = seg.text;
    if (seg.kind == detail::SegKind::kNewline || seg.kind == detail::SegKind::kTab) piece = " ";
    else if (seg.kind != detail::SegKind::kText) continue;
    for (std::size_t j = 0; j < piece.size();) {
      std::size_t len = 1;
      while (j + len < piece.size() && (static_cast<unsigned char>(piece[j + len]) & 0xC0) == 0x80) len++;
      // Inserts at the cursor and steps over the new character, so a longer text keeps its order.
      chars_.insert(chars_.begin() + static_cast<std::ptrdiff_t>(pos_), std::string(piece.substr(j, len)));
      pos_++;
      j += len;
    }
  }
}

Field::Move Input::OnKey(const Key& k, const KeyMap& km) {
  const std::string& n = k.name;
  auto erase = [&](std::size_t from, std::size_t to) {
    chars_.erase(chars_.begin() + static_cast<std::ptrdiff_t>(from), chars_.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // Next and back are tried first, so enter and tab leave the field and are never taken as text.
  if (km.Input.Next.Matches(k)) return Move::kNext;
  if (km.Input.Prev.Matches(k)) return Move::kPrev;
  if (n == "backspace" || n == "ctrl+h") {
    if (pos_ > 0) {
      erase(pos_ - 1, pos_);
      pos_--;
    }
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < chars_.size()) erase(pos_, pos_ + 1);
  } else if (n == "left" || n == "ctrl+b") {
    if (pos_ > 0) pos_--;
  } else if (n == "right" || n == "ctrl+f") {
    if (pos_ < chars_.size()) pos_++;
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = chars_.size();
  } else if (n == "ctrl+u") {
    erase(0, pos_);
    pos_ = 0;
  } else if (n == "ctrl+k") {
    erase(pos_, chars_.size());
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    // Deletes the blanks before the cursor and then the word before them: "ab cd  " with the
    // cursor at the end becomes "ab ".
    std::size_t from = pos_;
    while (from > 0 && chars_[from - 1] == " ") from--;
    while (from > 0 && chars_[from - 1] != " ") from--;
    erase(from, pos_);
    pos_ = from;
  } else if (isTyped(k)) {
    insert(k.text);
  } else {
    // A key that means nothing here leaves before write, so the bound variable is not touched.
    return Move::kStay;
  }
  write();
  return Move::kStay;
}

// Pastes go through the same filter as typed text, so a break inside one becomes a blank and does
// not submit the field.
void Input::OnPaste(std::string_view text) {
  insert(text);
  write();
}

// Checks the characters held here and not the bound variable, so it also works for a field without
// one.
std::string Input::Check() {
  if (!validate_) return "";
  std::string v;
  for (const auto& c : chars_) v += c;
  auto st = validate_(v);
  return st ? "" : st.error().message();
}

std::string Input::View(const FieldStyles& s, int width, bool focused) const {
  std::string line = s.TextPrompt.Render();
  // A masked field shows one dot per code point, so the length of the text remains visible.
  auto shown = [&](std::size_t i) { return masked_ ? std::string("•") : chars_[i]; };
  if (chars_.empty() && !placeholder_.empty()) {
    if (focused) {
      std::size_t i = 0;
      // NextSegment moves i past the first piece, which is drawn under the cursor; the rest of the
      // placeholder follows from there.
      auto first = detail::NextSegment(placeholder_, i);
      line += s.TextCursor.Reverse().Render(std::string(first.text)) + s.TextPlaceholder.Render(placeholder_.substr(i));
    } else {
      line += s.TextPlaceholder.Render(placeholder_);
    }
  } else {
    std::string before, after;
    for (std::size_t i = 0; i < chars_.size(); i++) (i < pos_ ? before : after) += shown(i);
    if (focused) {
      // At the end of the text the cursor has no character to stand on, so it is drawn on a blank.
      std::string under = " ";
      if (pos_ < chars_.size()) {
        under = shown(pos_);
        // The text after the cursor still begins with the character under it. Its bytes are
        // removed, three for a dot, or it would appear twice.
        after.erase(0, under.size());
      }
      line += s.Text.Render(before) + s.TextCursor.Reverse().Render(under) + s.Text.Render(after);
    } else {
      line += s.Text.Render(before + after);
    }
  }
  return frame(s, width, Cut(line, inner(s, width)));
}

std::vector<const Binding*> Input::Help(const KeyMap& km) const { return {&km.Input.Next, &km.Input.Prev}; }

// Without a bound variable the answer starts as no.
void Confirm::Load() { answer_ = value_ ? *value_ : false; }

// Yes and no keys answer and move on in one press, while the toggle only flips the answer. Going
// on stores the answer as it stands; going back stores nothing.
Field::Move Confirm::OnKey(const Key& k, const KeyMap& km) {
  auto set = [&](bool v) {
    answer_ = v;
    if (value_) *value_ = v;
  };
  if (km.Confirm.Toggle.Matches(k)) {
    set(!answer_);
  } else if (km.Confirm.Accept.Matches(k)) {
    set(true);
    return Move::kNext;
  } else if (km.Confirm.Reject.Matches(k)) {
    set(false);
    return Move::kNext;
  } else if (km.Confirm.Next.Matches(k)) {
    set(answer_);
    return Move::kNext;
  } else if (km.Confirm.Prev.Matches(k)) {
    return Move::kPrev;
  }
  return Move::kStay;
}

std::string Confirm::View(const FieldStyles& s, int width, bool) const {
  // Without colours and attributes (NO_COLOR) both buttons would look alike: brackets mark the chosen one.
  const bool plain = CurrentProfile().depth == ColorDepth::kNone;
  auto label = [plain](const std::string& text, bool chosen) {
    // The button not chosen gets blanks in place of brackets, so neither button changes its width
    // or place when the answer flips.
    return !plain ? text : chosen ? "[" + text + "]" : " " + text + " ";
  };
  const std::string yes = (answer_ ? s.FocusedButton : s.BlurredButton).Render(label(yes_, answer_));
  const std::string no = (answer_ ? s.BlurredButton : s.FocusedButton).Render(label(no_, !answer_));
  return frame(s, width, JoinHorizontal({yes, no}));
}

// The keys for a direct yes or no work in OnKey but are left out of the help line.
std::vector<const Binding*> Confirm::Help(const KeyMap& km) const {
  return {&km.Confirm.Toggle, &km.Confirm.Next, &km.Confirm.Prev};
}

// The form's model: which page and field has focus, and how the form ended.
class FormModel : public Model {
 public:
  explicit FormModel(std::vector<Page> pages) : pages_(std::move(pages)) {}

  Command Init() override {
    page_ = -1;
    // If no page is shown or none has a field to rest on, the form ends at once with neither flag
    // set, and Run reports success with the variables unchanged.
    if (!enterPage(0, true)) return finish();
    return {};
  }

  Command Update(const Msg& msg) override {
    // Once the form has ended, keys still arriving must not alter the answers.
    if (done_) return {};
    if (std::any_cast<InputEndedMsg>(&msg)) {
      // Remembered apart from an abort, because Run gives the two different errors.
      noKeys_ = true;
      return finish();
    }
    const auto* km = std::any_cast<KeyMsg>(&msg);
    if (!km) return {};
    const Key& k = km->key;
    // Tried before the field sees the key, so quitting works from inside a text field too.
    if (keys_.Quit.Matches(k)) {
      aborted_ = true;
      return finish();
    }
    Field* f = focused();
    if (!f) return {};
    if (k.name == "paste") {
      f->OnPaste(k.text);
      return {};
    }
    switch (f->OnKey(k, keys_)) {
      case Field::Move::kStay: return {};
      case Field::Move::kPrev: return back();
      case Field::Move::kNext: {
        // Checked only on the way forward: a refused field keeps focus and shows its message, yet
        // the user can still go back from it.
        f->SetError(f->Check());
        if (!f->ErrorText().empty()) return {};
        return forward();
      }
    }
    return {};
  }

  std::string View() const override {
    if (page_ < 0 || page_ >= static_cast<int>(pages_.size())) return "";
    const Page& p = pages_[static_cast<std::size_t>(page_)];
    // Width 0 means none was set, and the console is then measured at each drawing.
    const int w = width_ > 0 ? width_ : FormWidth();
    std::vector<std::string> parts;
    if (!p.title_.empty()) parts.push_back(theme_.GroupTitle.Render(Wrap(p.title_, w)));
    if (!p.description_.empty()) parts.push_back(theme_.GroupDescription.Render(Wrap(p.description_, w)));
    for (std::size_t i = 0; i < p.fields_.size(); i++) {
      // After the end no field counts as focused, so the last drawing keeps the answers without
      // cursor or help line.
      const bool focus = !done_ && static_cast<int>(i) == field_;
      parts.push_back(p.fields_[i]->View(focus ? theme_.Focused : theme_.Blurred, w, focus));
    }
    std::string out = str::Join(parts, "\n\n");
    if (showHelp_ && !done_) {
      if (const Field* f = focused()) {
        std::vector<std::string> items;
        for (const Binding* b : f->Help(keys_))
          if (b->enabled && !b->helpKey.empty())
            items.push_back(theme_.HelpKey.Render(b->helpKey) + " " + theme_.HelpDesc.Render(b->helpDesc));
        out += "\n\n" + Truncate(str::Join(items, theme_.HelpSep.Render()), w);
      }
    }
    return out + "\n";
  }

  std::vector<Page> pages_;
  FormTheme theme_ = BaseTheme();
  KeyMap keys_ = DefaultKeyMap();
  int width_ = 0;
  bool showHelp_ = true;
  bool aborted_ = false, noKeys_ = false, done_ = false;

 private:
  // Null while no page has been entered or the index lies outside the page, so callers must check
  // it.
  Field* focused() const {
    if (page_ < 0 || page_ >= static_cast<int>(pages_.size())) return nullptr;
    const auto& fs = pages_[static_cast<std::size_t>(page_)].fields_;
    return field_ >= 0 && field_ < static_cast<int>(fs.size()) ? fs[static_cast<std::size_t>(field_)].get() : nullptr;
  }

  // Asked each time a page is about to be entered, so answers given on earlier pages can decide
  // whether it shows.
  bool hidden(int p) const {
    const Page& page = pages_[static_cast<std::size_t>(p)];
    return page.hide_ && page.hide_();
  }

  // Looks from one field on in the direction of step and returns -1 when none can take focus, also
  // when from already lies outside the page.
  int focusable(int p, int from, int step) const {
    const auto& fs = pages_[static_cast<std::size_t>(p)].fields_;
    for (int i = from; i >= 0 && i < static_cast<int>(fs.size()); i += step)
      if (fs[static_cast<std::size_t>(i)]->Focusable()) return i;
    return -1;
  }

  // The first page from p on (or back, when backwards) that is shown and has somewhere to rest.
  bool enterPage(int p, bool forwards) {
    for (; p >= 0 && p < static_cast<int>(pages_.size()); p += forwards ? 1 : -1) {
      if (hidden(p)) continue;
      const auto& fs = pages_[static_cast<std::size_t>(p)].fields_;
      // Coming back, the search starts at the last field, so the user lands next to the page just
      // left.
      const int f = forwards ? focusable(p, 0, 1) : focusable(p, static_cast<int>(fs.size()) - 1, -1);
      if (f < 0) continue;
      for (const auto& field : fs) {
        // Read again on each entry, so a field shows what its variable holds now, and an old error
        // does not greet the user.
        field->Load();
        field->SetError("");
      }
      page_ = p;
      field_ = f;
      return true;
    }
    return false;
  }

  // Takes the next field on this page that can hold focus, then the next page; when there is none,
  // the form is complete.
  Command forward() {
    const int next = focusable(page_, field_ + 1, 1);
    if (next >= 0) {
      field_ = next;
      return {};
    }
    if (!enterPage(page_ + 1, true)) return finish();
    return {};
  }

  // On the first field of the first shown page there is nowhere to go, and the focus stays where
  // it is.
  Command back() {
    const int prev = focusable(page_, field_ - 1, -1);
    if (prev >= 0) {
      field_ = prev;
    } else {
      const int here = page_, at = field_;
      if (!enterPage(page_ - 1, false)) page_ = here, field_ = at;
    }
    return {};
  }

  Command finish() {
    // Set along with the quit command, so a drawing after this point already shows the finished
    // form.
    done_ = true;
    return Quit();
  }

  int page_ = -1, field_ = -1;
};

Form::Form(std::vector<Page> pages) : model_(std::make_unique<FormModel>(std::move(pages))) {}
// The moves and the destructor are defaulted here, where FormModel is a complete type, because
// unique_ptr needs that to delete it. A form that has been moved from holds no model and must not
// be run.
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;
Form::~Form() = default;

Form& Form::WithTheme(FormTheme t) {
  model_->theme_ = std::move(t);
  return *this;
}
Form& Form::WithKeyMap(KeyMap k) {
  model_->keys_ = std::move(k);
  return *this;
}
Form& Form::WithWidth(int w) {
  model_->width_ = w;
  return *this;
}
Form& Form::WithShowHelp(bool on) {
  model_->showHelp_ = on;
  return *this;
}

// A failure of the program itself comes first, then the user's abort, then a console without keys.
// Only after these do the bound variables count as answers.
Status Form::Run(const ProgramOptions& opts) {
  if (auto st = Program(opts).Run(*model_); !st) return st;
  if (model_->aborted_) return veq::Fail(ErrAborted());
  if (model_->noKeys_) return veq::Fail("no keys can be read from the console");
  return {};
}

// Two columns less than the console and at most 96: 80 gives 78, and 120 gives 96.
int FormWidth() { return std::min(96, Width() - 2); }

Result<bool> AskYesNo(const Question& q, const ProgramOptions& opts) {
  // The form writes into this local through a pointer, and it is returned only after a successful
  // run, so an aborted question yields an error and not a half-made answer.
  bool answer = q.Start;
  Form form({Page(Confirm().Title(q.Title).Description(q.Description).Affirmative(q.Yes).Negative(q.No).Value(&answer))});
  form.WithTheme(Theme()).WithWidth(FormWidth());
  if (auto st = form.Run(opts); !st) return veq::Fail(st.error());
  return answer;
}

Result<std::string> AskChoice(const std::string& title, const std::string& description, std::vector<Option> options,
                              const std::string& start, const ProgramOptions& opts) {
  // Also picks the row where the cursor starts. A start that matches no option puts it on the
  // first, and accepting that one replaces the start value.
  std::string answer = start;
  Form form({Page(Select().Title(title).Description(description).Options(std::move(options)).Value(&answer))});
  form.WithTheme(Theme()).WithWidth(FormWidth());
  if (auto st = form.Run(opts); !st) return veq::Fail(st.error());
  return answer;
}

}  // namespace veq::ui
