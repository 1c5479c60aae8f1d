// Runs the command line with standard output captured, the way a program reading it sees it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/console.h"

namespace veq::cli::testing {

struct Ran {
  int code = 0;
  std::string out;
};

inline Ran runCaptured(const std::vector<std::string>& args, const Options& opts) {
  auto cap = platform::CaptureStdout(1 << 20);
  EXPECT_TRUE(cap.has_value());
  if (!cap) return {};
  Ran r;
  r.code = Execute(args, opts);
  r.out = (*cap)->Finish();
  return r;
}

}  // namespace veq::cli::testing
