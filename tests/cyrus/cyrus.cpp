/*
 * Drives shell scripts to run a Cyrus server for tests, then hands out the users' tokens and reads
 * back the mail the sink stored. Start asks fetch-cyrus.sh for the unpacked tree, runs
 * start-cyrus.sh and takes the session URL, sink directory and tokens from its KEY=VALUE output.
 * The Server owns the temporary directory, and its destructor runs stop-cyrus.sh on it before
 * deleting it.
 */
#include "cyrus/cyrus.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dovecot/dovecot.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace varlo::cyrustest {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Script(const char* name) { return std::string(VARLO_CYRUS_SCRIPTS) + "/" + name; }

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const std::vector<std::string>& users) {
  auto root = TRY(dovecottest::RunProcess({Script("fetch-cyrus.sh"), "--print-root"}));
  std::string dir = root.second.substr(0, root.second.find('\n'));
  if (access((dir + "/usr/lib/cyrus/bin/httpd").c_str(), X_OK) != 0) return ErrNotInstalled;

  char tmpl[] = "/tmp/varlo-cyrus-XXXXXX";
  if (!mkdtemp(tmpl)) return base::MakePathError("mkdtemp", tmpl, errno);
  std::unique_ptr<Server> server(new Server);
  // From here on an early return destroys the Server, which runs the stop script and removes the
  // directory.
  server->dir_ = tmpl;
  std::vector<std::string> argv = {Script("start-cyrus.sh"), server->dir_};
  for (const std::string& u : users) {
    argv.push_back("--user");
    argv.push_back(u);
  }
  auto [status, out] = TRY(dovecottest::RunProcess(argv));
  if (status != 0) {
    // The log is copied into the error before the destructor deletes the directory it lies in.
    return base::Errorf("cyrustest: start-cyrus.sh exited with %d: %s", status,
                        ReadFile(server->dir_ + "/master.log"));
  }
  for (const auto& [key, value] : dovecottest::ParseKeyValues(out)) {
    if (key == "SESSION_URL") server->sessionURL_ = value;
    if (key == "SINK_DIR") server->sinkDir_ = value;
    // 6 is the length of "TOKEN_", so TOKEN_alice is stored under alice.
    if (key.starts_with("TOKEN_")) server->tokens_[key.substr(6)] = value;
  }
  return server;
}

Server::~Server() {
  (void)dovecottest::RunProcess({Script("stop-cyrus.sh"), dir_});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Server::Token(const std::string& user) const {
  auto it = tokens_.find(user);
  return it == tokens_.end() ? "" : it->second;
}

std::vector<Submitted> Server::Received() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sinkDir_, ec)) {
    std::string name = entry.path().filename();
    if (!name.starts_with(".") && name.ends_with(".json")) names.push_back(entry.path());
  }
  // directory_iterator promises no order, so the paths are sorted; arrival order therefore rests
  // on how the sink names its files.
  std::sort(names.begin(), names.end());
  std::vector<Submitted> out;
  for (const std::string& path : names) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and is
    // skipped.
    auto j = nlohmann::json::parse(ReadFile(path), nullptr, false);
    if (!j.is_object()) continue;
    Submitted s;
    s.mailFrom = j.value("mail_from", "");
    for (const auto& r : j.value("rcpt_tos", nlohmann::json::array())) {
      if (r.is_string()) s.rcptTo.push_back(r.get<std::string>());
    }
    s.data = j.value("data", "");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace varlo::cyrustest
