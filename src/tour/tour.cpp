/*
 * Keeps the items still to be asked about in a small JSON file that exists only while there are
 * some. Write and Clear supply the usual path and the time; WriteAt and ClearAt do the work.
 * WriteAt cleans the list, then either deletes the file or replaces it by way of a temporary one.
 */
#include "tour/tour.h"

#include <algorithm>

#include "base/jsonx.h"
#include "paths/paths.h"
#include "platform/filewriter.h"
#include "platform/fs.h"

namespace veq::tour {
namespace {

struct File {
  std::vector<std::string> Left;
  Time At;
};
template <class V>
void VisitFields(V& v, File& r) {
  v("left", r.Left);
  v("at", r.At);
}

}  // namespace

std::vector<std::string> Clean(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // Walking kItems and not the input gives the fixed order and drops repeats and unknown texts.
  // The match is exact, so "Phone" is dropped.
  for (std::string_view item : kItems)
    if (std::find(items.begin(), items.end(), item) != items.end()) out.emplace_back(item);
  return out;
}

bool Asks(const std::vector<std::string>& items) {
  auto left = Clean(items);
  return std::any_of(left.begin(), left.end(), [](const std::string& i) { return i != "updates"; });
}

Status Write(const std::vector<std::string>& items) { return WriteAt(paths::TourFile(), items, Now()); }

Status WriteAt(std::string_view path, const std::vector<std::string>& items, const Time& at) {
  auto left = Clean(items);
  if (!Asks(left)) return ClearAt(path);
  std::string text;
  try {
    text = jsonx::Marshal(File{left, at.UTC()}) + "\n";
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  const std::string tmp = std::string(path) + ".tmp";
  auto w = platform::FileWriter::Create(tmp, platform::FileKind::Private, false);
  if (!w) return Fail(w.error());
  if (auto s = w->Write(text); !s) return s;
  if (auto s = w->Close(); !s) return s;
  // The rename comes last, so a failure before it leaves the file at path as it was.
  return platform::Rename(tmp, path);
}

Status Clear() { return ClearAt(paths::TourFile()); }

Status ClearAt(std::string_view path) {
  auto s = platform::RemoveFile(path);
  if (!s && !Is(s.error(), codes::kFileNotFound) && !Is(s.error(), codes::kPathNotFound)) return s;
  return {};
}

}  // namespace veq::tour
