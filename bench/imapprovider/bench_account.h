// What the provider benchmarks against a real server share: the account
// named by the environment (VARLO_BENCH_HOST, VARLO_BENCH_PORT with implicit
// TLS, VARLO_BENCH_CA, VARLO_BENCH_USER, VARLO_BENCH_PASSWORD), its row in a
// fresh database, and storing the rest of the account after a first fill.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/db.h"
#include "internal/provider/imap/adapter.h"
#include "internal/sync/engine.h"

namespace varlo::benchaccount {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The program computes snippets on its own path; the engine's stored
// snippet comes from the provider.
inline std::string NoSnippet(std::string_view, std::string_view) { return ""; }

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The account's id in the database.
inline constexpr const char* kAccountID = "a_1";

inline base::Status AddAccount(db::DB& db) {
  auto added = db.Exec(base::Context::Background(),
                       "INSERT INTO accounts (id, kind, email) VALUES "
                       "('a_1', 'imap', 'bench@example.org')");
  if (!added) return added.error();
  return base::Ok();
}

inline std::unique_ptr<imapprovider::Adapter> NewAdapter() {
  model::IMAPSettings settings;
  settings.IMAP = {.Host = Env("VARLO_BENCH_HOST"),
                   .Port = std::stoi(Env("VARLO_BENCH_PORT")),
                   .Security = "tls",
                   .Username = Env("VARLO_BENCH_USER")};
  imapprovider::Options opts;
  opts.TLSConfig = netconn::TLSConfig{.ca_file = Env("VARLO_BENCH_CA")};
  return imapprovider::Adapter::New(settings, {.IMAPPassword = Env("VARLO_BENCH_PASSWORD")},
                                    "bench@example.org", opts);
}

// After the first fill (each folder's newest window): every message of the
// account not stored yet, listed through `adapter` and fetched through `p`
// in the engine's batches of 50, so the database holds the whole account.
inline base::Status StoreRest(db::DB& db, sync::Engine& engine, imapprovider::Adapter& adapter,
                              provider::Provider& p) {
  const base::Context bg = base::Context::Background();
  std::set<std::string> have;
  {
    auto rows = db.Query(bg, "SELECT provider_id FROM messages");
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::string id;
      (void)rows->Scan(id);
      have.insert(id);
    }
  }
  auto folders = adapter.ListFolders(bg);
  if (!folders) return folders.error();
  std::vector<std::string> rest;
  for (const auto& f : *folders) {
    auto ids = adapter.ListWindow(bg, {.FolderProviderID = f.ProviderID});
    if (!ids) return ids.error();
    for (auto& id : *ids)
      if (!have.contains(id)) rest.push_back(std::move(id));
  }
  for (size_t at = 0; at < rest.size(); at += 50) {
    std::vector<std::string> chunk(rest.begin() + at,
                                   rest.begin() + std::min(rest.size(), at + 50));
    if (auto st = engine.FetchAndStore(bg, kAccountID, p, chunk); !st) return st;
  }
  return base::Ok();
}

}  // namespace varlo::benchaccount
