// Inside the clipboard bait: address encodings and checks, and the clipboard primitives the
// guard, the test clipper and tests share. Clipboard primitives run on a thread that owns the
// window they are given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clipbait/clipbait.h"
#include "platform/process.h"
#include "platform/window.h"
#include "provenance/provenance.h"

namespace veq::clipbait::detail {

// ---- addresses ----

// The whole text matches the coin's pattern; false for an unknown coin.
bool matchesCoin(const Coin& coin, std::string_view text);
// The coins in the order of their table.
const std::vector<Coin>& allCoins();

// Base58 with the bitcoin alphabet; each leading zero byte is a "1".
std::string base58Encode(std::string_view bytes);
// The bytes of Base58 text; none for a character outside the alphabet.
std::optional<std::string> base58Decode(std::string_view text);
// The Base58Check check bytes: the first 4 bytes of SHA-256 of SHA-256.
std::string checksum(std::string_view bytes);
// Whether Base58 text ends in the right check bytes for what comes before them.
bool base58CheckValid(std::string_view text);

// The EIP-55 mixed-case form of 40 lower-case hexadecimal digits.
std::string eip55(std::string_view hex40);
// Whether "0x" and 40 hexadecimal digits are in their EIP-55 form.
bool eip55Valid(std::string_view address);

// A segregated-witness address taken apart; none when its checksum (bech32 for version 0,
// bech32m after) or its shape is wrong.
struct Segwit {
  std::string hrp;
  int version = 0;
  std::string program;
};
std::optional<Segwit> bech32Decode(std::string_view address);

// The address of the coin for a private key of 32 big-endian bytes; "" for a coin without one.
std::string addressOf(const Coin& coin, std::string_view key);

// ---- clipboard primitives ----

inline constexpr std::string_view kWindowClass = "VEQClipboardBait";
// Predefined text formats saved and put back by number.
bool textFormat(std::uint32_t id);
// Registered formats saved and put back, and those left out of a save without complaint.
bool savedName(std::string_view name);
bool leftOutName(std::string_view name);
// The three registered formats that keep what the guard writes out of clipboard history.
extern const std::vector<std::string_view> kPrivacyFormats;
inline constexpr std::size_t kMaxSaved = 8 * 1024 * 1024;

// A hidden message-only window of the bait's class; Hwnd{} when it can't be made.
platform::Hwnd makeWindow();
// Dispatches every waiting message of this thread.
void pump();
// Opens the clipboard for the window: at least 100 tries, and until `wait` has passed, pumping
// and sleeping 2 ms after each failed try.
bool openClipFor(platform::Hwnd w, std::chrono::milliseconds wait);
void closeClip();
std::optional<std::string> readFormat(std::uint32_t id);
// The clipboard's Unicode text up to its first zero unit; "" when none.
std::string readText();
bool setFormat(std::uint32_t id, std::string_view data);
std::uint32_t registerFormat(std::string_view name);
// The registered name of a format numbered 0xC000 or above; "" below.
std::string formatName(std::uint32_t id);
// The text in UTF-16LE with its terminating zero.
std::string utf16z(std::string_view text);
// The pid of a window; 0 when none or gone.
std::uint32_t pidOf(platform::Hwnd w);
std::uint32_t lastInput();

// Saves the clipboard: every failure is a skip.
struct Saved {
  std::vector<Guard::ClipFormat> formats;
  std::uint32_t seq = 0;
};
Result<Saved> readClipboard(platform::Hwnd w);
// Puts saved formats back when what is there now is a bait, an address or nothing; false when
// the clipboard couldn't be opened.
bool writeClipboard(platform::Hwnd w, const std::vector<Guard::ClipFormat>& formats,
                    const std::function<bool(std::string_view)>& isBait);

// One keeper message: a save answer, a restore request or a restore answer.
struct KeeperMsg {
  std::vector<Guard::ClipFormat> formats;
  std::uint32_t seq = 0;
  std::vector<std::string> baits;
  std::string skip;
  bool done = false;
  std::string error;
};
inline constexpr std::size_t kMaxKeeperMessage = 32 * 1024 * 1024;
// Compact JSON, the bytes of each format in Base64.
std::string encodeKeeper(const KeeperMsg& m);
Result<KeeperMsg> decodeKeeper(std::string_view text);

// The test clipper's one attempt to swap an address on the clipboard for the look-alike of its
// coin; false when the clipboard couldn't be opened.
bool fakeSwap(platform::Hwnd w, const std::map<Coin, std::string>& replacement, const std::set<std::string>& own);

// Whether the process's private memory holds one of the texts (UTF-8 or UTF-16): at most
// 1 GiB read, in 1 MiB steps; a process that can't be opened or read holds nothing.
bool holds(std::uint32_t pid, const std::vector<std::string>& texts);
bool holdsIn(platform::AddressSpace& space, const std::vector<std::string>& texts);

// What the candidate list is made from.
struct SuspectOps {
  std::vector<std::uint32_t> pids;
  std::uint32_t self = 0;
  std::uint32_t selfSession = 0;
  std::string selfExe;
  std::string winDir;
  std::function<Result<std::uint32_t>(std::uint32_t)> session;
  std::function<Result<std::string>(std::uint32_t)> image;
  std::function<bool(std::string_view name)> protectedName;
  std::function<provenance::Result(const std::string& path)> signature;
};
// Unsigned programs of this session first, then Microsoft's programs in the Windows folder that
// don't keep the desktop working; nothing else.
std::vector<std::uint32_t> suspects(const SuspectOps& ops);
// The path lies inside the folder (letter case ignored).
bool within(std::string_view folder, std::string_view path);

// Called by the window procedure when the clipboard the running guard owns is emptied: the pid
// of the program that had it open then (0 when none).
void noteDestroyed(std::uint32_t pid);

}  // namespace veq::clipbait::detail
