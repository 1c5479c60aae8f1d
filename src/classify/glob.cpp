/*
 * Matches whole paths against wildcard patterns by turning each pattern into an RE2 expression.
 * Glob takes the compiled form from a cache shared by all threads, building it on a miss, and
 * gives the path the same slash and UTF-8 treatment as the pattern so that both sides agree. One
 * mutex guards the cache; compiling and matching run outside it. GeneralizePath goes the other way
 * and makes a pattern from a real path.
 */
#include "classify/glob.h"

#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/utf.h"
#include "classify/internal.h"

namespace veq::classify {

namespace {

// Invalid UTF-8 bytes read as U+FFFD, one character each, in patterns and paths alike.
std::string validUtf8(std::string_view s) {
  if (utf::Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::DecodeRune(s, i);
    utf::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Quotes literal runs and swaps wildcards between them: "a*.exe" becomes "(?s)a[^\\]*\.exe". The
// "(?s)" lets "**" run across a newline too.
std::string translate(std::string_view pattern) {
  std::string p = validUtf8(slashes(pattern));
  std::string re = "(?s)";
  std::size_t lit = 0;  // start of the pending literal run
  auto flush = [&](std::size_t end) {
    if (end > lit) re += RE2::QuoteMeta(std::string_view(p).substr(lit, end - lit));
  };
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      flush(i);
      // Looks for the pair first; read as two single stars, "**" would stop at a backslash.
      if (i + 1 < p.size() && p[i + 1] == '*') {
        re += ".*";
        i += 2;
      } else {
        re += "[^\\\\]*";
        i += 1;
      }
      lit = i;
    } else if (p[i] == '?') {
      flush(i);
      re += "[^\\\\]";
      lit = ++i;
    } else {
      ++i;
    }
  }
  flush(p.size());
  return re;
}

std::shared_ptr<const RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  // A pattern that needs more memory than this fails to compile, and Glob then answers false.
  opts.set_max_mem(8 << 20);
  return std::make_shared<const RE2>(translate(pattern), opts);
}

// Hold this for as long as the reference from globCache is in use.
std::mutex cacheMu;
std::map<std::string, std::shared_ptr<const RE2>, std::less<>>& globCache() {
  static NoDestructor<std::map<std::string, std::shared_ptr<const RE2>, std::less<>>> cache;
  return *cache;
}

std::shared_ptr<const RE2> matcher(std::string_view pattern) {
  {
    std::lock_guard lock(cacheMu);
    auto& cache = globCache();
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  auto built = compile(pattern);  // outside the lock: compiling may take a while
  std::lock_guard lock(cacheMu);
  auto& cache = globCache();
  // Full: start over. Matchers in use live on in their callers' hands.
  if (cache.size() >= kMaxCachedGlobs && !cache.count(pattern)) cache.clear();
  // Another thread may have stored the same pattern meanwhile; its matcher is kept and this one
  // dropped.
  return cache.try_emplace(std::string(pattern), std::move(built)).first->second;
}

}  // namespace

std::size_t cachedGlobs() {
  std::lock_guard lock(cacheMu);
  return globCache().size();
}

bool Glob(std::string_view pattern, std::string_view path) {
  auto re = matcher(pattern);
  if (!re->ok()) return false;
  if (path.find('/') == std::string_view::npos && utf::Valid(path)) return RE2::FullMatch(path, *re);
  return RE2::FullMatch(validUtf8(slashes(path)), *re);
}

// "C:\app-1.2.3\x-4.5.exe" becomes "C:\app-*\x-4.5.exe". A lone number, as in "v2", stays, because
// the expression wants at least two numbers joined by ".", "-" or "_".
std::string GeneralizePath(std::string_view path) {
  static const RE2 versionPattern("\\d+(?:[.\\-_]\\d+)+");
  auto parts = str::Split(path, "\\");
  if (parts.size() < 2) return std::string(path);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    RE2::GlobalReplace(&parts[i], versionPattern, "*");
  }
  return str::Join(parts, "\\");
}

}  // namespace veq::classify
