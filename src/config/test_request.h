// pending-test.json: the self-test a test command announced to the service. Only the system
// account and administrators may write the data folder, so only an elevated program can name a
// process the test reader; the service honours it for that exact process (pid and creation time)
// and for 120 s after it was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timex.h"

namespace veq::config {

struct PendingTest {
  std::uint32_t PID = 0;
  std::string Nonce;  // the pid in decimal
  Time Since;
  std::int64_t CreateTime = 0;  // the reader's creation time, as the process layer gives it
  bool Clipboard = false;       // omitted when false
  bool Miner = false;           // omitted when false
};

std::string EncodePendingTest(const PendingTest& t);
// None when the text is not such a record.
std::optional<PendingTest> DecodePendingTest(std::string_view text);

// Written in one plain write, replacing what was there.
Status SavePendingTest(const PendingTest& t);
std::optional<PendingTest> LoadPendingTest();
// Removes the file; one that is already gone is no error.
Status RemovePendingTest();

}  // namespace veq::config
