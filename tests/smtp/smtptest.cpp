/*
 * Runs real mail servers for tests: a scriptable fault-injecting SMTP server in Python, and a
 * Postfix wired to an already running Dovecot for LMTP and authentication. Each Start makes a
 * private temporary folder, runs a helper script on it and reads the ports from KEY=value lines in
 * the script's output. The returned object owns the folder and the running server, and its
 * destructor ends both. What a server received or logged is read back from files in that folder,
 * so read it while the object lives.
 */
#include "smtp/smtptest.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace varlo::smtptest {

namespace fs = std::filesystem;
using base::Errorf;

namespace {

// A file that can't be opened gives an empty list, the same as an empty file.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// One CA serves the whole process, made on first use under the lock. A failure leaves the pointer
// null, so the next call tries again.
base::Result<std::shared_ptr<dovecottest::TestCA>> SharedCA() {
  static std::mutex mu;
  static std::shared_ptr<dovecottest::TestCA> ca;
  std::lock_guard lock(mu);
  if (!ca) ca = TRY(dovecottest::MakeTestCA());
  return ca;
}

}  // namespace

base::Result<std::unique_ptr<FaultServer>> FaultServer::Start(const FaultOptions& options) {
  if (access("/usr/lib/python3/dist-packages/aiosmtpd", F_OK) != 0) return ErrNotInstalled;
  // Created before the fallible steps, so that on an early return the destructor cleans up
  // whatever was recorded by then.
  std::unique_ptr<FaultServer> server(new FaultServer);
  server->ca_ = TRY(SharedCA());
  char tmpl[] = "/tmp/varlo-smtp-XXXXXX";
  if (!mkdtemp(tmpl)) return base::MakePathError("mkdtemp", tmpl, errno);
  server->dir_ = tmpl;
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(VARLO_SMTP_SCRIPTS) + "/fault-smtpd.py",
                                   server->dir_,
                                   "--cert",
                                   server->ca_->cert_file,
                                   "--key",
                                   server->ca_->key_file,
                                   "--mode",
                                   options.mode,
                                   "--user",
                                   options.user + ":" + options.password};
  for (const std::string& f : options.faults) {
    argv.push_back("--fault");
    argv.push_back(f);
  }
  auto [status, out] = TRY(dovecottest::RunProcess(argv));
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The match is anchored at position 0: "PORT=2525" gives 2525 from offset 5. A key that never
    // appears leaves its field at 0, which the check below rejects.
    if (line.rfind("PORT=", 0) == 0) server->port_ = std::atoi(line.c_str() + 5);
    if (line.rfind("PID=", 0) == 0) server->pid_ = std::atoi(line.c_str() + 4);
  }
  if (status != 0 || server->port_ == 0 || server->pid_ == 0) {
    return Errorf("smtptest: fault-smtpd.py exited with %d: %q", status, out);
  }
  return server;
}

FaultServer::~FaultServer() {
  // The guard matters: kill with pid 0 would signal the test's own process group.
  if (pid_ > 0) kill(pid_, SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<Received> FaultServer::Messages() const {
  std::vector<Received> out;
  for (const std::string& line : ReadLines(dir_ + "/messages.jsonl")) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Parsing runs with exceptions off, so a line that isn't valid JSON, such as one cut short, is
    // skipped.
    if (j.is_discarded()) continue;
    Received r;
    r.mail_from = j.value("mail_from", "");
    r.mail_options = j.value("mail_options", std::vector<std::string>{});
    r.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    r.data = j.value("data", "");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FaultServer::Commands() const { return ReadLines(dir_ + "/commands.log"); }

base::Result<std::unique_ptr<Postfix>> Postfix::Start(const dovecottest::Server& dovecot) {
  if (access("/usr/sbin/postfix", X_OK) != 0) return ErrPostfixNotInstalled;
  if (dovecot.lmtp_port() == 0) return base::Error::New("smtptest: dovecot serves no LMTP");
  char tmpl[] = "/tmp/varlo-postfix-XXXXXX";
  if (!mkdtemp(tmpl)) return base::MakePathError("mkdtemp", tmpl, errno);
  // From here the destructor runs the stop script and removes the folder, even when the start
  // script fails.
  std::unique_ptr<Postfix> server(new Postfix);
  server->dir_ = tmpl;
  // Postfix runs its daemons as its own user, which must reach the folder.
  (void)chmod(tmpl, 0755);
  std::string tls = dovecot.dir() + "/tls";
  auto [status, out] = TRY(dovecottest::RunProcess(
      {std::string(VARLO_SMTP_SCRIPTS) + "/start-postfix.sh", server->dir_, "--lmtp-port",
       std::to_string(dovecot.lmtp_port()), "--auth-port", std::to_string(dovecot.auth_port()),
       "--cert", tls + "/server.pem", "--key", tls + "/server.key"}));
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "STARTTLS_PORT=" also contains "PORT=", but the anchored match keeps the two apart.
    if (line.rfind("PORT=", 0) == 0) server->port_ = std::atoi(line.c_str() + 5);
    if (line.rfind("STARTTLS_PORT=", 0) == 0) server->starttls_port_ = std::atoi(line.c_str() + 14);
  }
  if (status != 0 || server->port_ == 0 || server->starttls_port_ == 0) {
    return Errorf("smtptest: start-postfix.sh exited with %d: %q", status, out);
  }
  return server;
}

Postfix::~Postfix() {
  if (dir_.empty()) return;
  (void)dovecottest::RunProcess({std::string(VARLO_SMTP_SCRIPTS) + "/stop-postfix.sh", dir_});
  std::error_code ec;
  // The folder goes last, because the stop script is given its path.
  fs::remove_all(dir_, ec);
}

bool Postfix::QueueEmpty() const {
  std::error_code ec;
  // The walk is recursive because Postfix can spread queue files over hashed subdirectories.
  // Directories alone don't count; the first regular file ends the search. The result is a
  // snapshot.
  for (const char* q : {"maildrop", "incoming", "active", "deferred", "hold"}) {
    for (fs::recursive_directory_iterator it(dir_ + "/queue/" + q, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec)) return false;
    }
  }
  return true;
}

std::string Postfix::Log() const {
  std::ifstream in(dir_ + "/postfix.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace varlo::smtptest
