// The agent socket server as agents use it: every request its own
// connection through the real Unix-domain socket, the real line reader,
// gate and JSON encoding, and the server's log line per request (run with
// 2>/dev/null).
//
// BM_Status/<clients>: requests per second and the p50 and p99 latency
// (connect to last answer byte) of "status" with that many clients asking
// at once, each request on its own connection.
// BM_LineAtBound: one valid request whose line is exactly 48 MiB (accepted
// and answered). BM_LineOverBound: one byte longer, from a sender that
// keeps sending (refused); "peak_MiB" is how far the process's peak
// resident memory rose above what it held before the request (the
// client's own copy of the line was resident already). Memory freed by an
// earlier large request stays with the allocator and hides the rise, so
// the memory figure is read from a process of its own:
//   agentserver_bench --benchmark_filter=OverBound 2>/dev/null
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"
#include "internal/agentserver/gate.h"
#include "internal/agentserver/server.h"

namespace varlo::agentserver {
namespace {

using Clock = std::chrono::steady_clock;

struct DraftIDParams {
  std::string DraftID;
  static constexpr std::string_view kParamKeys[] = {"draft_id"};
};
void from_json(const agentapi::Json& j, DraftIDParams& p) {
  if (j.contains("draft_id")) p.DraftID = j.at("draft_id").get<std::string>();
}

// A server with a "status" method shaped like the real one: parameters
// decoded, a small record answered.
class Fixture {
 public:
  Fixture() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "varlo-agent-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/agent.sock";
    Handlers handlers{
        {"status", [](const base::Context&, const Call& call) -> base::Result<agentapi::Json> {
           DraftIDParams p;
           TRY(decodeParams(call.Params, p));
           return agentapi::Json{{"draft_id", p.DraftID.size() > 64 ? "long" : p.DraftID},
                                 {"status", "draft"}};
         }}};
    auto s = Server::Start({path_, "1.0.0", std::move(handlers),
                            NewGate({[this]() -> base::Result<bool> { return on_.load(); }}),
                            std::chrono::seconds(75)});
    if (!s) abort();
    server_ = std::move(*s);
  }
  ~Fixture() {
    (void)server_->Close();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::atomic<bool> on_{true};
  std::string dir_, path_;
  std::unique_ptr<Server> server_;
};

// One exchange; the answer's size, or -1.
long Exchange(const std::string& path, std::string_view request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::thread writer;
  auto write_all = [fd, request] {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(n);
    }
  };
  // Small requests fit the socket's buffer; large ones are written beside
  // the read, as a real client's kernel buffers would let it.
  if (request.size() < 65536) {
    write_all();
  } else {
    writer = std::thread(write_all);
  }
  long total = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  if (writer.joinable()) writer.join();
  ::close(fd);
  return total;
}

double Percentile(std::vector<double>& v, double p) {
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

void BM_Status(benchmark::State& state) {
  Fixture f;
  const int clients = static_cast<int>(state.range(0));
  const int per_client = std::max(200, 8000 / clients);
  const std::string request = agentapi::EncodeLine(agentapi::Request{
      1, "status", agentapi::Json{{"draft_id", "dr_0123456789abcdef"}}, "bench", "1.0.0"});
  std::vector<double> latencies;
  double seconds = 0;
  long failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(clients);
    std::atomic<long> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        while (!go.load()) std::this_thread::yield();
        per[c].reserve(per_client);
        for (int i = 0; i < per_client; ++i) {
          auto t0 = Clock::now();
          if (Exchange(f.path(), request) <= 0) ++failed;
          per[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    failures += failed;
    for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  state.counters["req_per_s"] = latencies.size() / seconds;
  state.counters["p50_ms"] = Percentile(latencies, 0.50);
  state.counters["p99_ms"] = Percentile(latencies, 0.99);
  state.counters["failures"] = failures;
}
BENCHMARK(BM_Status)->Arg(1)->Arg(8)->Arg(64)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Sends one line of `size` bytes (plus, when `trailing`, 4 MiB more that a
// refusing server must not wait for); reports the answer and the rise of
// the peak resident memory.
void LargeLine(benchmark::State& state, size_t size, bool trailing) {
  Fixture f;
  const std::string head = R"({"protocol":1,"method":"status","params":{"draft_id":")";
  const std::string tail = "\"}}";
  std::string line = head + std::string(size - head.size() - tail.size(), 'd') + tail + "\n";
  if (trailing) line += std::string(4 << 20, ' ') + "\n";
  double peak_mib = 0;
  long answer = 0;
  for (auto _ : state) {
    // Peak resident memory starts again from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = StatusKiB("VmRSS:");
    answer = Exchange(f.path(), line);
    long peak = StatusKiB("VmHWM:");
    peak_mib = std::max(peak_mib, (peak - before) / 1024.0);
  }
  state.counters["peak_MiB"] = peak_mib;
  state.counters["answer_bytes"] = answer;
}

void BM_LineAtBound(benchmark::State& state) { LargeLine(state, agentapi::MaxMessageBytes, false); }
void BM_LineOverBound(benchmark::State& state) {
  LargeLine(state, agentapi::MaxMessageBytes + 1, true);
}
BENCHMARK(BM_LineAtBound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LineOverBound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varlo::agentserver
