// The done card drawn byte for byte at two console widths.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/internal.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "ui/style.h"

namespace veq::cli {
namespace {

std::string golden(const std::string& name) {
  std::ifstream f(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void check(const std::string& got, const std::string& file) {
  if (std::getenv("VEQ_UPDATE_GOLDENS")) std::ofstream(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + file) << got;
  EXPECT_EQ(got, golden(file)) << file;
}

TEST(DoneCard, Goldens) {
  config::Config cfg = config::Default();
  cfg.Preset = "strict";
  cfg.Responses = *config::PresetByID("strict").transform([](const config::Preset& p) { return p.Responses; });
  cfg.ClipboardBait = true;
  cfg.RazAriraz.On = true;
  cfg.RazAriraz.Categories = {"ads", "malware"};
  config::State st = config::NewState();
  st.Baits["a"].Status = "ok";
  st.Baits["b"].Status = "ok";
  st.Baits["c"].Status = "retired";
  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  sec.Phone.Ntfy.Topic = "veq-abcdefghij";

  ui::SetProfile({ui::ColorDepth::kNone, true});
  // Under the card, where veq can be run from: new terminals where the machine's Path reaches
  // them, else the plain truth that it does not (wrapped at words like the card).
  check(detail::renderDoneCard(cfg, &st, &sec, true, 60, false), "done_card_60.txt");
  check(detail::renderDoneCard(cfg, &st, nullptr, false, 100, true), "done_card_100.txt");
  // The colours too: the frame in the OK colour, faint notes, commands bold.
  ui::SetProfile({ui::ColorDepth::kTrue, true});
  check(detail::renderDoneCard(cfg, &st, &sec, false, 100, false), "done_card_100_colour.txt");
  ui::SetProfile({ui::ColorDepth::kNone, true});
}

}  // namespace
}  // namespace veq::cli
