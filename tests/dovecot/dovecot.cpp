/*
 * Brings up a Dovecot server through shell scripts and learns its ports and file paths from the
 * KEY=VALUE lines they print. Start makes a temporary directory, copies in a certificate authority
 * shared by the whole process and passes the options to start-dovecot.sh as flags. RunProcess runs
 * the scripts and ParseKeyValues splits the output. Deliver bypasses the server and writes into
 * the maildir under the same directory. A Server and a TestCA each own their directory and delete
 * it when destroyed.
 */
#include "dovecot/dovecot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/syserr.h"

extern char** environ;

namespace varlo::dovecottest {

namespace fs = std::filesystem;
using base::Errorf;

// argv must hold at least the program name. A non-zero exit is a normal result that callers check
// themselves; an error means that the pipe or the spawn failed.
base::Result<std::pair<int, std::string>> RunProcess(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy that dup2 makes as
  // descriptor 1 survives the exec.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return base::MakePathError("pipe", argv[0], errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never reach end of file.
  close(pipefd[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    close(pipefd[0]);
    return base::MakePathError("spawn", argv[0], rc);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    // The output is drained before waitpid, since a child that fills the pipe would block and
    // never exit. End of file comes when the last holder of the write end closes it, so a
    // background process that keeps the script's standard output open holds up this loop.
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::pair<int, std::string>(WIFEXITED(status) ? WEXITSTATUS(status) : 128, out);
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". A repeated key keeps its last
// value.
std::map<std::string, std::string> ParseKeyValues(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

namespace {

bool DovecotInstalled() {
  for (const char* p : {"/usr/sbin/dovecot", "/usr/bin/dovecot"})
    if (access(p, X_OK) == 0) return true;
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The servers of one test process share one test CA, made at the first
// start: making a CA takes three runs of openssl, a good part of a start. A
// test that wants a CA the server does not trust makes its own (MakeTestCA).
base::Status CopySharedCA(const std::string& tls) {
  // Removed when the process that made it ends, not when a forked child does.
  static struct Holder {
    std::unique_ptr<TestCA> ca;
    pid_t owner = 0;
    ~Holder() {
      // An empty dir makes ~TestCA skip its removal, so a forked child that exits leaves the
      // parent's files in place.
      if (ca && getpid() != owner) ca->dir.clear();
    }
  } holder;
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The lock is held while the CA is made, so concurrent starts make one between them. If making
  // it fails, holder.ca stays null and the next start tries again.
  if (!holder.ca) {
    holder.ca = TRY(MakeTestCA());
    holder.owner = getpid();
  }
  const std::unique_ptr<TestCA>& shared = holder.ca;
  std::error_code ec;
  fs::create_directories(tls, ec);
  for (const std::string* file : {&shared->ca_file, &shared->cert_file, &shared->key_file}) {
    // A successful copy clears ec, so without this test a later file could hide an earlier
    // failure.
    if (!ec) fs::copy_file(*file, fs::path(tls) / fs::path(*file).filename(), ec);
  }
  if (ec) return base::MakePathError("copy test CA", tls, ec.value());
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  if (!DovecotInstalled()) return ErrNotInstalled;
  char tmpl[] = "/tmp/varlo-dovecot-XXXXXX";
  if (!mkdtemp(tmpl)) return base::MakePathError("mkdtemp", tmpl, errno);
  std::unique_ptr<Server> server(new Server);
  server->dir_ = tmpl;
  TRY(CopySharedCA(server->dir_ + "/tls"));
  server->users_ = options.users;
  std::vector<std::string> argv = {std::string(VARLO_DOVECOT_SCRIPTS) + "/start-dovecot.sh",
                                   server->dir_};
  for (const auto& [user, pass] : options.users) {
    argv.push_back("--user");
    argv.push_back(user + ":" + pass);
  }
  if (!options.capability.empty()) {
    argv.push_back("--capability");
    argv.push_back(options.capability);
  }
  if (options.extensions) argv.push_back("--extensions");
  if (options.inbox_prefix) argv.push_back("--inbox-prefix");
  if (options.no_special_use) argv.push_back("--no-special-use");
  if (options.delivery) argv.push_back("--delivery");
  // A free port found by the script can be taken by someone else before
  // Dovecot binds it; try again with new ports.
  std::string out;
  int status = -1;
  for (int attempt = 0; attempt < 3 && status != 0; attempt++) {
    // A script that exits non-zero is run again, up to three times in all; a failure to run it at
    // all returns at once.
    auto run = TRY(RunProcess(argv));
    status = run.first;
    out = run.second;
  }
  if (status != 0) {
    std::string log = ReadFile(server->dir_ + "/dovecot.log");
    return Errorf("dovecottest: start-dovecot.sh exited with %d: %s", status, log);
  }
  auto values = ParseKeyValues(out);
  server->imap_port_ = std::atoi(values["IMAP_PORT"].c_str());
  server->imaps_port_ = std::atoi(values["IMAPS_PORT"].c_str());
  server->lmtp_port_ = std::atoi(values["LMTP_PORT"].c_str());
  server->auth_port_ = std::atoi(values["AUTH_PORT"].c_str());
  server->ca_file_ = values["CA_FILE"];
  server->log_file_ = values["LOG_FILE"];
  server->ca_pem_ = ReadFile(server->ca_file_);
  // A key missing from the output reads as an empty string, which atoi turns into 0, so this
  // catches absent IMAP ports. The LMTP and authentication ports are not checked, as they belong
  // to the delivery option.
  if (server->imap_port_ == 0 || server->imaps_port_ == 0 || server->ca_pem_.empty())
    return Errorf("dovecottest: unexpected output of start-dovecot.sh: %q", out);
  return server;
}

TestCA::~TestCA() {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

base::Result<std::unique_ptr<TestCA>> MakeTestCA() {
  char tmpl[] = "/tmp/varlo-testca-XXXXXX";
  if (!mkdtemp(tmpl)) return base::MakePathError("mkdtemp", tmpl, errno);
  auto ca = std::make_unique<TestCA>();
  // Set before the script runs, so that a failed run still gets its directory removed by ~TestCA.
  ca->dir = tmpl;
  auto [status, out] =
      TRY(RunProcess({std::string(VARLO_DOVECOT_SCRIPTS) + "/make-test-ca.sh", ca->dir}));
  if (status != 0) return Errorf("dovecottest: make-test-ca.sh exited with %d", status);
  ca->ca_file = ca->dir + "/ca.pem";
  ca->cert_file = ca->dir + "/server.pem";
  ca->key_file = ca->dir + "/server.key";
  ca->ca_pem = ReadFile(ca->ca_file);
  return ca;
}

Server::~Server() {
  if (dir_.empty()) return;
  (void)RunProcess({std::string(VARLO_DOVECOT_SCRIPTS) + "/stop-dovecot.sh", dir_});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Server::ImapAddress() const { return base::Sprintf("%s:%d", host_, imap_port_); }
std::string Server::ImapsAddress() const { return base::Sprintf("%s:%d", host_, imaps_port_); }
std::string Server::Log() const { return ReadFile(log_file_); }

base::Status Server::Deliver(const std::string& user, const std::string& mailbox,
                             const std::string& message) {
  // Maildir++: INBOX is the user's root, other mailboxes are ".a.b" folders.
  fs::path root = fs::path(dir_) / "mail" / user;
  fs::path box = root;
  if (mailbox != "INBOX") {
    // "Work/2024" becomes the folder ".Work.2024" beside the INBOX directories.
    std::string name = mailbox;
    for (char& c : name)
      if (c == '/') c = '.';
    box = root / ("." + name);
  }
  std::error_code ec;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub, ec);
  if (ec) return base::MakePathError("mkdir", box.string(), ec.value());
  // Maildir++ marks a subfolder with an empty file of this name; the root has none.
  if (box != root) std::ofstream(box / "maildirfolder").close();
  static std::atomic<int> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Two deliveries within one second still differ in the counter, and two processes in the pid.
  std::string name = base::Sprintf("%d.P%dQ%d.varlo-test",
                                   std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                                   getpid(), counter.fetch_add(1));
  fs::path tmp = box / "tmp" / name;
  {
    // The enclosing block closes the stream, which flushes the message before the rename.
    std::ofstream out(tmp, std::ios::binary);
    out << message;
    if (!out) return base::MakePathError("write", tmp.string(), EIO);
  }
  // The message is written under tmp and then renamed into new, so the server does not pick up a
  // half-written file.
  fs::rename(tmp, box / "new" / name, ec);
  if (ec) return base::MakePathError("rename", tmp.string(), ec.value());
  // Dovecot writes as uid 65534 in these folders.
  for (fs::path p : {root, box, box / "cur", box / "new", box / "tmp", box / "new" / name,
                     box / "maildirfolder"}) {
    // The result is ignored because changing the owner needs privileges a test run may lack. INBOX
    // has no maildirfolder, hence the existence test.
    if (fs::exists(p)) (void)chown(p.c_str(), 65534, 65534);
  }
  return base::Ok();
}

}  // namespace varlo::dovecottest
