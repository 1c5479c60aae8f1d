// The DNS listener: one address and port over UDP and TCP, served by event loops on a fixed set
// of threads. Every query goes to the handler, which answers at once, answers later (through a
// Later, on the query's loop), or not at all. The loops of every listener in the process run on
// one bounded set of workers, which a loop held up by its handler past a stop keeps until it ends.
//
//   razariraz::Server srv;
//   srv.Addr = *platform::IpAddr::Parse("127.118.101.113");
//   srv.Handle = [](razariraz::Call& c, std::string& out) { ... return razariraz::Outcome::kAnswer; };
//   if (auto ok = srv.Start(); !ok) ...;
//   srv.Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net.h"
#include "razariraz/loop.h"
#include "razariraz/message.h"

namespace veq::razariraz {

// An answer promised for later, kept by the handler's work on the query's loop. It holds one of
// the listener's in-flight slots until it is answered or destroyed (destroyed unanswered: nothing
// is sent). Used on that loop's thread only.
class Later {
 public:
  virtual ~Later() = default;
  // Sends the answer (once; later calls do nothing).
  virtual void Answer(Bytes answer) = 0;
};

// One query in hand.
class Call {
 public:
  virtual Bytes Query() const = 0;
  virtual bool Tcp() const = 0;
  // The loop the query runs on; none when the caller has no loop (nothing can then be forwarded).
  virtual Loop* loop() = 0;
  // Takes an in-flight slot for an answer given later; none when every slot is taken.
  virtual std::unique_ptr<Later> Defer() = 0;

 protected:
  ~Call() = default;
};

enum class Outcome {
  kNone,    // nothing is sent back
  kAnswer,  // the answer was written to `answer`
  kLater,   // the handler took a Later and answers through it
};

using Handler = std::function<Outcome(Call& call, std::string& answer)>;

class Server {
 public:
  platform::IpAddr Addr;
  std::uint16_t Port = 0;  // 0: the system picks one, the same for UDP and TCP
  Handler Handle;
  std::function<void(std::string_view)> Logf;  // optional

  std::size_t Threads = 0;  // event-loop threads; 0: one per processor given to the process
  std::size_t Slots = 256;  // queries in hand at once, UDP and TCP together
  std::size_t TcpQueries = 32;
  // TCP clients open at once: from one source address, and in all (never more than a quarter of
  // the descriptors the process may open, so that the rest of the service keeps its own). A new
  // client past either cap closes the oldest idle one in its way, or is turned away when none is idle.
  std::size_t TcpPerSource = 32;
  std::size_t TcpClients = 256;
  std::chrono::milliseconds TcpIdle{10000};   // per TCP query, from its first byte to its answer
  std::chrono::milliseconds StopWait{5000};

  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving; nothing when already running. A UDP failure is returned and nothing runs;
  // without TCP it logs why and serves UDP alone. Refused (kBusy) when the process's loop
  // workers have no room for this listener's loops (loops held by their handlers keep theirs).
  Status Start();
  // Stops serving and waits for the loops, at most StopWait; a loop still held by its handler
  // after that ends on its own worker, keeping what it uses.
  void Stop();
  // Where it listens while running; the zero value otherwise.
  platform::AddrPort AddrPort() const;

  // The TCP caps of the running listener and how often they were met: clients closed to make
  // room or turned away, and the last time. The zero value while stopped.
  struct TcpCap {
    std::size_t PerSource = 0, InAll = 0;
    std::uint64_t Hits = 0;
    std::chrono::steady_clock::time_point Last;
  };
  TcpCap TcpCapHits() const;

  struct Serving;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Serving> serving_;
};

// Loops of all listeners in the process under way at once, at most.
inline constexpr std::size_t kLoopWorkers = 64;

// One self query to the address ("host:port"): no error when something there answered in time.
Status Reach(std::string_view address, std::chrono::milliseconds limit);

// The question of the self query.
inline constexpr std::string_view SelfCheckName = "razariraz-selfcheck.example";
inline constexpr std::uint16_t kReachID = 0xD1E0;

}  // namespace veq::razariraz
