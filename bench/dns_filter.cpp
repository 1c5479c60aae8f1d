// The filter under test for bench/dns/run.sh: parses a plain block list, builds the block set,
// and serves it through the listener and the resolver, forwarding the rest to one upstream.
//
//   veq_bench_dns_filter --list blocklist.txt --listen 127.77.0.1:5307 --upstream 127.77.0.2:5301
//
// Prints "ready" once serving; runs until it is stopped (SIGTERM).
#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "razariraz/blocklist.h"
#include "razariraz/listener.h"
#include "razariraz/resolver.h"

using namespace veq;

// Exit code 2 means a bad address or a list that can't be opened, 1 a list that can't be parsed or
// a listener that did not start.
int main(int argc, char** argv) {
  std::string list, listen = "127.77.0.1:5307", upstream = "127.77.0.2:5301";
  std::size_t threads = 0;
  // Options are read in pairs, so a last option without its value is dropped: with "--list a.txt
  // --threads", argc is 4 and the loop ends at i = 3. An unknown option is skipped together with
  // its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--list") list = v;
    else if (k == "--listen") listen = v;
    else if (k == "--upstream") upstream = v;
    else if (k == "--threads") threads = std::stoul(v);
  }
  auto at = platform::AddrPort::Parse(listen);
  auto up = platform::AddrPort::Parse(upstream);
  if (!at || !up) {
    std::fprintf(stderr, "bad --listen or --upstream\n");
    return 2;
  }
  auto r = razariraz::NewResolver(at->Addr);
  r->SetOn(true);
  r->SetUpstreams({*up}, {});
  if (!list.empty()) {
    std::ifstream in(list, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "can't open %s\n", list.c_str());
      return 2;
    }
    // The last read is usually short, so gcount and not the buffer's size is returned; it is 0
    // once the file is used up.
    auto parsed = razariraz::ParseList(
        [&in](std::span<char> buf) -> Result<std::size_t> {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          return static_cast<std::size_t>(in.gcount());
        },
        4000000);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
      return 1;
    }
    std::vector<razariraz::ListReader> readers;
    readers.push_back(razariraz::hashReader(parsed->Hashes, 1));
    auto set = std::make_shared<const razariraz::Set>(razariraz::merge(std::move(readers)));
    // Printed before the move below, which leaves set empty.
    std::fprintf(stderr, "%zu names, %zu bytes\n", set->Len(), set->Bytes());
    r->StoreSet(std::move(set));
  }
  razariraz::Server srv;
  srv.Addr = at->Addr;
  srv.Port = at->Port;
  srv.Threads = threads;
  srv.Handle = [r](razariraz::Call& c, std::string& out) { return r->Handle(c, out); };
  // A string_view need not end in a zero byte, so its length is passed along.
  srv.Logf = [](std::string_view s) { std::fprintf(stderr, "%.*s\n", static_cast<int>(s.size()), s.data()); };
  if (auto ok = srv.Start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe is held back in a buffer; without the flush a script waiting for "ready"
  // would not see it.
  std::fflush(stdout);
  // Returning would destroy srv, so main sleeps for as long as the process lives.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
