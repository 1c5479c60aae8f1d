// The autopsy and indicator-export commands' pieces, for their tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli.h"
#include "config/config.h"
#include "report/report.h"
#include "alerts/alerts.h"

namespace CLI {
class App;
}

namespace veq::cli::detail {

// The text wrapped greedily at width bytes (at least 20), each line indented by two blanks.
std::string indentWrap(std::string_view text, int width);
// Writes the bytes into the folder under the first free name of stem + ext, "stem (2)ext", ... up
// to 50 tries; never over a file. `create` makes one new file (kFileExists when the name is
// taken); unset: the guarded file layer as the person.
Result<std::string> writeNew(std::string_view folder, std::string_view stem, std::string_view ext,
                             std::string_view bytes, const config::UserInfo& person, const CreateNewFile& create);

// The stored autopsy: the alert's title and time, then each section, wrapped to the terminal.
void printAutopsy(const alerts::Alert& a);

std::function<Status()> autopsyCmd(CLI::App& cmd, Run& run);
std::function<Status()> exportIOCCmd(CLI::App& cmd, Run& run);

}  // namespace veq::cli::detail
