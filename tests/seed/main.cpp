// varlo-seed: fills a throwaway profile with accounts of every kind and
// realistic mail, for the page's tests and benchmarks.
//
//   varlo-seed [PATH] [--messages N] [--seed S] [--now RFC3339] [--jobs N]
//              [--theme dark|light|system] [--agent-access[=read|act]]
//              [--setting KEY=VALUE]...
//
// PATH is a data directory, or a database file ending in ".db" (its folder
// is then the data directory, as with VARLO_DB). Without PATH the profile
// is the one VARLO_DB / VARLO_PROFILE select, exactly as the program
// resolves it. A database that already holds accounts is refused, so a
// real profile is never mixed with made-up mail.
//
// Prints a JSON summary on standard output and exits 0; 1 when seeding
// fails, 2 for a bad command line.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/localstorage/files.h"
#include "internal/paths/paths.h"
#include "internal/sanitize/snippet.h"
#include "tests/seed/seeder.h"

namespace {

using namespace varlo;

constexpr int64_t kMaxMessages = 2'000'000;
constexpr int kMaxJobs = 64;

constexpr const char* kUsage =
    "usage: varlo-seed [PATH] [--messages N] [--seed S] [--now RFC3339] [--jobs N]\n"
    "                  [--theme dark|light|system] [--agent-access[=read|act]]\n"
    "                  [--setting KEY=VALUE]...\n";

int Usage(std::string_view problem) {
  std::fprintf(stderr, "varlo-seed: %.*s\n%s", static_cast<int>(problem.size()), problem.data(),
               kUsage);
  return 2;
}

bool ParseInt(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

struct Args {
  std::string path;
  seed::Options opts;
  seed::ProfileSettings settings;
  int jobs = 0;
};

// Returns 0 when the arguments were read, else the exit status.
int Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name, std::string_view& out) {
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
          arg[name.size()] == '=') {
        out = arg.substr(name.size() + 1);
        return true;
      }
      if (arg == name && i + 1 < argc) {
        out = argv[++i];
        return true;
      }
      return false;
    };
    std::string_view v;
    int64_t n = 0;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (value("--messages", v)) {
      if (!ParseInt(v, 0, kMaxMessages, n)) return Usage("--messages takes a count up to 2000000");
      a.opts.Messages = n;
    } else if (value("--seed", v)) {
      if (!ParseInt(v, 0, INT64_MAX, n)) return Usage("--seed takes a whole number");
      a.opts.Seed = static_cast<uint64_t>(n);
    } else if (value("--now", v)) {
      auto t = base::ParseRFC3339(v);
      if (!t) return Usage("--now takes an RFC 3339 time");
      a.opts.Now = *t;
    } else if (value("--jobs", v)) {
      if (!ParseInt(v, 1, kMaxJobs, n)) return Usage("--jobs takes a count from 1 to 64");
      a.jobs = static_cast<int>(n);
    } else if (value("--theme", v)) {
      if (v != "dark" && v != "light" && v != "system") {
        return Usage("--theme takes dark, light or system");
      }
      a.settings.Theme = std::string(v);
    } else if (arg == "--agent-access") {
      a.settings.AgentAccess = "act";
    } else if (arg.starts_with("--agent-access=")) {
      v = arg.substr(15);
      if (v != "read" && v != "act") return Usage("--agent-access takes read or act");
      a.settings.AgentAccess = std::string(v);
    } else if (value("--setting", v)) {
      size_t eq = v.find('=');
      if (eq == std::string_view::npos || eq == 0) return Usage("--setting takes KEY=VALUE");
      a.settings.Extra.emplace_back(std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)));
    } else if (!arg.starts_with("-") && a.path.empty()) {
      a.path = std::string(arg);
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  return 0;
}

int Fail(std::string_view what, const base::Error& err) {
  std::fprintf(stderr, "varlo-seed: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  args.opts.Now = base::Now();
  if (int rc = Parse(argc, argv, args); rc != 0) return rc < 0 ? 0 : rc;
  args.opts.Now = std::chrono::floor<std::chrono::seconds>(args.opts.Now);

  seed::SeedInput in;
  in.Settings = args.settings;
  if (args.path.empty()) {
    auto resolved = paths::Resolve();
    if (!resolved) return Fail("resolve data directory", resolved.error());
    in.DataDir = resolved->DataDir;
    in.DBPath = resolved->DbPath;
  } else if (args.path.ends_with(".db")) {
    std::filesystem::path p = std::filesystem::absolute(args.path);
    in.DBPath = p.string();
    in.DataDir = p.parent_path().string();
  } else {
    std::filesystem::path p = std::filesystem::absolute(args.path);
    in.DataDir = p.string();
    in.DBPath = (p / std::string(paths::kDatabaseFileName)).string();
  }
  unsigned cores = std::thread::hardware_concurrency();
  in.Jobs = args.jobs > 0 ? args.jobs : static_cast<int>(std::clamp(cores, 1u, 4u));

  if (auto made = localstorage::MakePrivateDirectory(in.DataDir); !made) {
    return Fail("create data directory", made.error());
  }
  // The program's own lock: never seed a profile a running Varlo uses.
  auto lock = localstorage::LockPrivateFile(in.DataDir + "/varlo.lock");
  if (!lock) return Fail("lock data directory", lock.error());

  base::Context ctx = base::Context::Background();
  auto db = db::Open(ctx, in.DBPath, sanitize::Snippet);
  if (!db) return Fail("open database", db.error());
  seed::Plan plan = seed::MakePlan(args.opts);
  auto summary = seed::Seed(ctx, **db, plan, in);
  auto closed = (*db)->Close();
  if (!summary) return Fail("seed", summary.error());
  if (!closed) return Fail("close database", closed.error());
  std::string out = summary->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
