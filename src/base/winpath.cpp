#include "base/winpath.h"

#include <cctype>

namespace veq::winpath {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string fromSlash(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Length of the volume name at the start of the path.
std::size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() < 2 || !isSep(p[0]) || !isSep(p[1])) return 0;
  // Device paths: \\.\X and \\?\X, with \\?\UNC\server\share.
  if (p.size() >= 4 && (p[2] == '.' || p[2] == '?') && isSep(p[3])) {
    std::size_t i = 4;
    std::string_view rest = p.substr(4);
    if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
        (rest[2] == 'C' || rest[2] == 'c') && (rest.size() == 3 || isSep(rest[3]))) {
      i = 8;  // past "UNC\"
      if (i >= p.size()) return p.size();
      // server
      while (i < p.size() && !isSep(p[i])) ++i;
      if (i >= p.size()) return p.size();
      ++i;
      while (i < p.size() && !isSep(p[i])) ++i;
      return i;
    }
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  // UNC: \\server\share
  std::size_t i = 2;
  if (i < p.size() && isSep(p[i])) return 0;  // three separators: not a volume
  while (i < p.size() && !isSep(p[i])) ++i;
  if (i >= p.size()) return p.size();
  ++i;
  while (i < p.size() && !isSep(p[i])) ++i;
  return i;
}

}  // namespace

std::string_view VolumeName(std::string_view path) { return path.substr(0, volumeLen(path)); }

bool IsAbs(std::string_view path) {
  std::size_t l = volumeLen(path);
  if (l == 0) return false;
  if (isSep(path[0]) && isSep(path[1])) return true;  // UNC and device paths
  std::string_view rest = path.substr(l);
  return !rest.empty() && isSep(rest[0]);
}

std::string Clean(std::string_view original) {
  std::size_t volLen = volumeLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0]) && isSep(original[1])) return fromSlash(original);
    return std::string(original) + ".";
  }
  bool rooted = isSep(path[0]);
  std::string out;
  std::size_t n = path.size(), r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '\\') out.pop_back();
        if (out.size() > dotdot && out.back() == '\\') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  if (volLen == 0) {
    // A colon in the first part would turn a relative path into a drive path; so would a
    // leading \??\.
    for (char c : out) {
      if (c == '\\') break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
    if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
  }
  return fromSlash(original.substr(0, volLen)) + out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string b;
  char last = 0;
  for (std::string_view e : parts) {
    if (b.empty()) {
      // the first non-empty part goes in as it is
    } else if (isSep(last)) {
      // no "\\" in the middle: that would make a UNC path of plain parts
      while (!e.empty() && isSep(e[0])) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "x" stays relative to the drive's current folder
    } else {
      b.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

}  // namespace veq::winpath
