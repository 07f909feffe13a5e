// varlo-cli's start-up to exit, the whole process as an agent pays for it:
// posix_spawn of the optimised binary, its run, and waitpid. Output goes to
// /dev/null; none of these touch the socket. BM_TrueBaseline spawns
// /bin/true the same way. The target is under 20 ms for `help`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

int Spawn(const char* program, const std::vector<std::string>& args,
          const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> BaseEnv(const std::string& data_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("VARLO_")) env.emplace_back(kv);
  }
  env.push_back("VARLO_DB=" + data_dir + "/varlo.db");
  return env;
}

void Run(benchmark::State& state, std::vector<std::string> args, int want,
         const char* program = VARLO_CLI_PATH) {
  std::string dir = (std::filesystem::temp_directory_path() / "varlo-cli-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const auto env = BaseEnv(dir);
  for (auto _ : state) {
    if (Spawn(program, args, env) != want) {
      state.SkipWithError("unexpected exit status");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}

void BM_Help(benchmark::State& state) { Run(state, {"help"}, 0); }
void BM_HelpJSON(benchmark::State& state) { Run(state, {"help", "--json"}, 0); }
void BM_Version(benchmark::State& state) { Run(state, {"version"}, 0); }
// The same spawn of a program that does nothing: the machine's own cost of
// starting a process, to read the figures above against.
void BM_TrueBaseline(benchmark::State& state) { Run(state, {}, 0, "/bin/true"); }

BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HelpJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrueBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
