// The access record: one bait access or trap report handed to the engine, and
// the payloads the traps attach to it.
//
//   detect::Access a;
//   a.Op = detect::Op::Read; a.Path = R"(C:\Users\alex\Desktop\passwords.txt)"; a.PID = 4242;
//   engine.HandleAccess(std::move(a));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeline.h"
#include "base/timex.h"

namespace veq::detect {

// What the reader did. The engine acts on 1..9; any other value is dropped.
enum class Op : std::int32_t {
  None = 0,
  Read = 1,      // "read": opened for reading or executing
  Delete = 2,    // "delete"
  Swap = 3,      // "swap": the clipboard bait's address was replaced
  Write = 4,     // "write"
  Mine = 5,      // "mine": a miner logged in to the fake pool
  Password = 6,  // "password": a password-prompt trap fired
  Blind = 7,     // Defender or a browser's protection was tampered with
  Inject = 8,    // "inject": a chat client's start-up code changed
  Elevate = 9,   // "elevate": an admin-prompt trap fired
};

// True for the values the engine acts on.
bool Known(Op op);
// The access word of the alert's bait hit: "read", "delete", ...; empty for
// Blind and for values the engine does not act on.
std::string_view AccessWord(Op op);

// Op 3: the clipboard bait caught a program replacing the fake address.
struct Swap {
  std::string Coin;
  std::string Bait;         // the fake wallet address put on the clipboard
  std::string Replacement;  // what replaced it
  std::string How;          // how the replacing program was identified
  std::int64_t LatencyMS = 0;
  bool Keyed = false;  // the fake address came from the install's own generator
};

// Op 5: a miner logged in to the fake mining pool.
struct Mine {
  std::string Pool;
  bool PoolSure = false;  // Pool is the TLS server name
  int Port = 0;
  bool TLS = false;
  std::string Method;
  std::string Wallet;
  std::string Pass;
  std::string Agent;
  std::vector<std::string> Algo;
};

// Op 6: a password-prompt trap fired.
struct Password {
  std::string What;  // "window", "check", else the keychain was gone for
  std::string Tool;
  std::string Did;
  bool Sure = false;
  std::vector<std::string> Reasons;
  std::string Window;
  std::string Agent;
};

// What putting a tampered setting back did: a detail text, and the error met.
struct UndoResult {
  std::string Detail;
  std::optional<Error> Err;
};

// Op 7: Defender or a browser's protection was tampered with.
struct Blind {
  std::string Kind;  // "exclusion", "protection", "abe" or "browser-file"
  std::string Key;   // identity of the change; repeats within 30 s share it
  std::string Target;
  std::string What;  // words that follow the program's name
  std::string Setting;
  bool Blocked = false;  // Tamper Protection refused the change
  bool Strong = false;   // kind "abe" or "browser-file"
  std::string How;       // how the writer was found; empty when none is known
  std::function<UndoResult()> Undo;
};

// Op 8: a chat client's start-up code was changed.
struct Inject {
  std::string Client;
  bool Code = false;  // the start-up file was found "injected"
  std::vector<std::string> Loads;
  std::vector<std::string> Links;
  bool Restored = false;
  std::string Evidence;
  std::string Problem;
  std::string Hidden;
};

// Op 9: an admin-prompt trap fired.
struct Elevate {
  std::string Point;  // hijack point id, or "mock-folder"
  std::string Where;
  std::string Value;
  std::string Data;
  std::string Why;
  std::string Writer;
  bool Removed = false;
  bool Refused = false;
  bool Warn = false;
  std::string Program;
};

// One event for the engine. At most one payload is set, the one matching Op;
// an empty text, 0 or none means the producer did not have the value.
struct Access {
  veq::Time Time;
  detect::Op Op = Op::None;
  std::string Path;
  std::string Alias;   // the name reported, when it differs from Path
  std::string Shadow;  // the shadow-copy path it was read through
  std::uint32_t PID = 0;
  std::int64_t Created = 0;  // FILETIME ticks; 0 when the producer has none
  bool Exited = false;
  std::string Image;
  std::string User;    // DOMAIN\name
  std::string UserID;  // SID text
  std::vector<std::uint32_t> Helpers;
  std::shared_ptr<const detect::Swap> Swap;
  std::shared_ptr<const detect::Mine> Mine;
  std::shared_ptr<const detect::Password> Password;
  std::shared_ptr<const detect::Blind> Blind;
  std::shared_ptr<const detect::Inject> Inject;
  std::shared_ptr<const detect::Elevate> Elevate;
  // When the access reached each stage of its road; null when it is not timed.
  std::shared_ptr<Timeline> Timing;
};

}  // namespace veq::detect
