// Interactive forms: pages of notes, selects, multi-selects, text inputs (masked, validated) and
// yes/no questions, answered with the keys. Every field writes its answer into a variable it is
// bound to as the person changes it, so hide rules and descriptions computed from answers follow
// live. ctrl+c ends the form with ErrAborted.
//   std::string kind = "ntfy";
//   bool go = true;
//   ui::Form form({
//       ui::Page(ui::Select().Title("Where to?").Options({{"ntfy", "ntfy"}, {"Email", "email"}}).Value(&kind)),
//       ui::Page(ui::Confirm().Title("Go ahead?").Value(&go)).HideFunc([&] { return kind.empty(); }),
//   });
//   if (auto st = form.WithTheme(ui::Theme()).Run(); !st && ui::IsAborted(st.error())) ...
//
// AskYesNo and AskChoice are the one-question forms every prompt of the command line uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "ui/keys.h"
#include "ui/loop.h"
#include "ui/style.h"

namespace veq::ui {

// The look of one field, focused or not.
struct FieldStyles {
  Style Base;  // the field's block: its left edge and the room between edge and content
  Style Card;  // the block of a note
  Style Title, NoteTitle, Description, ErrorIndicator, ErrorMessage;
  Style SelectSelector, Option, NextIndicator, PrevIndicator;
  Style MultiSelectSelector, SelectedOption, SelectedPrefix, UnselectedOption, UnselectedPrefix;
  Style TextCursor, TextCursorText, TextPlaceholder, TextPrompt, Text;
  Style FocusedButton, BlurredButton, NextButton;
};

struct FormTheme {
  FieldStyles Focused, Blurred;
  Style GroupTitle, GroupDescription;
  Style HelpKey, HelpDesc, HelpSep;
};

// The plain look every theme starts from.
FormTheme BaseTheme();

// Keys that do one thing, with the text of the help line.
struct Binding {
  std::vector<std::string> keys;
  std::string helpKey, helpDesc;
  bool enabled = true;
  bool Matches(const Key& k) const;
};

struct KeyMap {
  Binding Quit;
  struct {
    Binding Next, Prev;
  } Note;
  struct {
    Binding Up, Down, Next, Prev;
  } Select;
  struct {
    Binding Up, Down, Toggle, Next, Prev;
  } MultiSelect;
  struct {
    Binding Next, Prev;
  } Input;
  struct {
    Binding Toggle, Accept, Reject, Next, Prev;
  } Confirm;
};
KeyMap DefaultKeyMap();

struct Option {
  std::string label;  // may be styled
  std::string value;
};

// One field of a page.
class Field {
 public:
  enum class Move { kStay, kNext, kPrev };
  virtual ~Field() = default;
  // Whether focus can rest here (a note without its Next button can't).
  virtual bool Focusable() const { return true; }
  // Takes up the bound answer; called each time the field's page is entered.
  virtual void Load() {}
  virtual Move OnKey(const Key& k, const KeyMap& km) = 0;
  // Pasted text: only a text input takes it.
  virtual void OnPaste(std::string_view) {}
  // The answer's problem, shown with the field; "" when it may move on.
  virtual std::string Check() { return ""; }
  virtual std::string View(const FieldStyles& s, int width, bool focused) const = 0;
  virtual std::vector<const Binding*> Help(const KeyMap& km) const = 0;

  void SetError(std::string e) { error_ = std::move(e); }
  const std::string& ErrorText() const { return error_; }

 protected:
  std::string error_;
};

// What every question has: a title and a description (fixed, or computed at each drawing).
template <class Self>
class Titled : public Field {
 public:
  Self& Title(std::string t) {
    title_ = std::move(t);
    return self();
  }
  Self& Description(std::string d) {
    description_ = [d = std::move(d)] { return d; };
    return self();
  }
  // Computed afresh whenever the field is drawn, so it follows the answers it reads.
  Self& DescriptionFunc(std::function<std::string()> f) {
    description_ = std::move(f);
    return self();
  }
  // At most this many options of a list show, however long the title and description are (0: as
  // Height allows); the list scrolls within them.
  Self& Rows(int r) {
    rows_ = r;
    return self();
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  // Title (with the error mark), description, the body, then the error line, in the field's block.
  std::string frame(const FieldStyles& s, int width, const std::string& body, bool note = false) const;
  int inner(const FieldStyles& s, int width, bool note = false) const;
  // How many options of a list show when the whole field may take `height` rows (0: all).
  int listRows(const FieldStyles& s, int width, int height, int count) const;

  std::string title_;
  std::function<std::string()> description_;
  int rows_ = 0;
};

class Note : public Titled<Note> {
 public:
  // A Next button: focus rests on the note until the person moves on.
  Note& Next(bool on = true) {
    next_ = on;
    return *this;
  }
  bool Focusable() const override { return next_; }
  Move OnKey(const Key& k, const KeyMap& km) override;
  std::string View(const FieldStyles& s, int width, bool focused) const override;
  std::vector<const Binding*> Help(const KeyMap& km) const override;

 private:
  bool next_ = false;
};

class Select : public Titled<Select> {
 public:
  Select& Options(std::vector<ui::Option> o) {
    options_ = std::move(o);
    return *this;
  }
  Select& Value(std::string* v) {
    value_ = v;
    return *this;
  }
  // Rows of the whole field (title and description included); the list scrolls within them.
  Select& Height(int h) {
    height_ = h;
    return *this;
  }
  void Load() override;
  Move OnKey(const Key& k, const KeyMap& km) override;
  std::string View(const FieldStyles& s, int width, bool focused) const override;
  std::vector<const Binding*> Help(const KeyMap& km) const override;

 private:
  void write();
  std::vector<ui::Option> options_;
  std::string* value_ = nullptr;
  int height_ = 0;
  int cursor_ = 0;
  mutable int offset_ = 0;
};

class MultiSelect : public Titled<MultiSelect> {
 public:
  MultiSelect& Options(std::vector<ui::Option> o) {
    options_ = std::move(o);
    return *this;
  }
  // The values ticked, in the options' order.
  MultiSelect& Value(std::vector<std::string>* v) {
    value_ = v;
    return *this;
  }
  MultiSelect& Height(int h) {
    height_ = h;
    return *this;
  }
  MultiSelect& Validate(std::function<Status(const std::vector<std::string>&)> f) {
    validate_ = std::move(f);
    return *this;
  }
  void Load() override;
  Move OnKey(const Key& k, const KeyMap& km) override;
  std::string Check() override;
  std::string View(const FieldStyles& s, int width, bool focused) const override;
  std::vector<const Binding*> Help(const KeyMap& km) const override;

 private:
  void write();
  std::vector<ui::Option> options_;
  std::vector<bool> ticked_;
  std::vector<std::string>* value_ = nullptr;
  std::function<Status(const std::vector<std::string>&)> validate_;
  int height_ = 0;
  int cursor_ = 0;
  mutable int offset_ = 0;
};

class Input : public Titled<Input> {
 public:
  Input& Value(std::string* v) {
    value_ = v;
    return *this;
  }
  Input& Placeholder(std::string p) {
    placeholder_ = std::move(p);
    return *this;
  }
  // Shows a dot for every character typed: for secrets.
  Input& Masked(bool on = true) {
    masked_ = on;
    return *this;
  }
  Input& Validate(std::function<Status(std::string_view)> f) {
    validate_ = std::move(f);
    return *this;
  }
  void Load() override;
  Move OnKey(const Key& k, const KeyMap& km) override;
  void OnPaste(std::string_view text) override;
  std::string Check() override;
  std::string View(const FieldStyles& s, int width, bool focused) const override;
  std::vector<const Binding*> Help(const KeyMap& km) const override;

 private:
  void insert(std::string_view text);
  void write();
  std::vector<std::string> chars_;  // one code point each
  std::size_t pos_ = 0;
  std::string* value_ = nullptr;
  std::string placeholder_;
  bool masked_ = false;
  std::function<Status(std::string_view)> validate_;
};

class Confirm : public Titled<Confirm> {
 public:
  Confirm& Affirmative(std::string a) {
    yes_ = std::move(a);
    return *this;
  }
  Confirm& Negative(std::string n) {
    no_ = std::move(n);
    return *this;
  }
  Confirm& Value(bool* v) {
    value_ = v;
    return *this;
  }
  void Load() override;
  Move OnKey(const Key& k, const KeyMap& km) override;
  std::string View(const FieldStyles& s, int width, bool focused) const override;
  std::vector<const Binding*> Help(const KeyMap& km) const override;

 private:
  std::string yes_ = "Yes", no_ = "No";
  bool* value_ = nullptr;
  bool answer_ = false;
};

// A page of fields, shown together.
class Page {
 public:
  template <class... F>
    requires(std::is_base_of_v<Field, std::decay_t<F>> && ...)
  explicit Page(F&&... fields) {
    (fields_.push_back(std::make_shared<std::decay_t<F>>(std::forward<F>(fields))), ...);
  }
  Page& Title(std::string t) {
    title_ = std::move(t);
    return *this;
  }
  Page& Description(std::string d) {
    description_ = std::move(d);
    return *this;
  }
  // Asked each time the form moves between pages: true leaves the page out.
  Page& HideFunc(std::function<bool()> f) {
    hide_ = std::move(f);
    return *this;
  }

 private:
  friend class FormModel;
  std::vector<std::shared_ptr<Field>> fields_;
  std::string title_, description_;
  std::function<bool()> hide_;
};

class Form {
 public:
  explicit Form(std::vector<Page> pages);
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;
  ~Form();
  Form& WithTheme(FormTheme t);
  Form& WithKeyMap(KeyMap k);
  // The form's width in cells; 0: the console's layout width.
  Form& WithWidth(int w);
  Form& WithShowHelp(bool on);
  // Runs on the console until the last page is done. ErrAborted on ctrl+c; an error when the
  // console gives no keys.
  Status Run(const ProgramOptions& opts = {});

 private:
  std::unique_ptr<class FormModel> model_;
};

// The width of forms on this console: the layout width less 2, at most 96.
int FormWidth();

// A yes/no question.
struct Question {
  std::string Title, Description;
  std::string Yes = "Yes", No = "No";
  bool Start = false;  // the answer it starts at
};
Result<bool> AskYesNo(const Question& q, const ProgramOptions& opts = {});
// A choice from a list; starts at `start` (the first option when no option has that value).
Result<std::string> AskChoice(const std::string& title, const std::string& description, std::vector<Option> options,
                              const std::string& start, const ProgramOptions& opts = {});

}  // namespace veq::ui
