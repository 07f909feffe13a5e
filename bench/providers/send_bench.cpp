// A 25 MB message (an 18 MB attachment and a short text) sent through the
// Gmail fake (resumable upload of message/rfc822) and the Graph fake (a
// draft from MIME, the attachment through an upload session, then send).
// The fakes run in a child process, so the figures are the sender's own:
// wall time of SendMessage and the peak of resident memory during it, above
// what the process held before (the message's own bytes included there).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "internal/provider/gmail/fake_gmail_test.h"
#include "internal/provider/graph/fake_graph_test.h"

namespace {

using namespace varlo;

constexpr size_t kAttachment = 18'200'000;  // 25 MB once in base64 in the MIME

// VmHWM or VmRSS of this process, in bytes.
size_t Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak anew at the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

provider::OutgoingMessage Message() {
  provider::OutgoingMessage m;
  m.From = {"Me", "me@example.com"};
  m.To = {{"", "you@example.com"}};
  m.Subject = "Quarterly figures";
  m.Text = "The figures are attached.";
  m.MessageID = "bench-25mb@example.com";
  std::string content(kAttachment, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  m.Attachments.push_back({"figures.bin", "application/octet-stream", std::move(content)});
  return m;
}

// The fakes in a child process; their base URLs come back through a pipe.
struct Fakes {
  pid_t pid = -1;
  std::string gmail, graph;
  Fakes() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      gmail::FakeGmail g;
      graph::FakeGraph m;
      m.AddFolder("sent-id", "Sent Items", "", "sentitems");
      m.AddFolder("drafts-id", "Drafts", "", "drafts");
      std::string urls = g.BaseURL() + "\n" + m.Endpoint() + "\n";
      if (write(fds[1], urls.data(), urls.size()) < 0) _exit(1);
      close(fds[1]);
      pause();
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(fds[0]);
    gmail = got.substr(0, got.find('\n'));
    graph = got.substr(got.find('\n') + 1);
    graph.pop_back();
  }
  ~Fakes() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void Measure(benchmark::State& state, const std::function<base::Status()>& send) {
  double wall = 0, peak = 0;
  for (auto _ : state) {
    ResetPeak();
    size_t before = Status("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    base::Status st = send();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) return state.SkipWithError(st.error().text().c_str());
    peak = static_cast<double>(Status("VmHWM") - before);
  }
  state.counters["wall_s"] = wall;
  state.counters["peak_over_base_mb"] = peak / 1e6;
  state.counters["peak_over_message"] = peak / 25e6;
}

void BM_SendGmail(benchmark::State& state) {
  Fakes fakes;
  provider::OutgoingMessage m = Message();
  auto adapter =
      *gmail::Adapter::NewForAccount(base::Context::Background(), std::make_shared<httpx::Client>(),
                                     "me@example.com", {fakes.gmail});
  Measure(state, [&] { return adapter->SendMessage(base::Context::Background(), m); });
  state.counters["mime_mb"] = static_cast<double>(adapter->buildMIME(m)->size()) / 1e6;
}
BENCHMARK(BM_SendGmail)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendGraph(benchmark::State& state) {
  Fakes fakes;
  provider::OutgoingMessage m = Message();
  auto adapter = graph::Adapter::NewForAccountWithEndpoint(std::make_shared<httpx::Client>(),
                                                           "me@example.com", fakes.graph);
  Measure(state, [&] { return adapter->SendMessage(base::Context::Background(), m); });
}
BENCHMARK(BM_SendGraph)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
