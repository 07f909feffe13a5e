// Writes a planned profile into a migrated database: accounts, folders and
// settings through the repositories, mail through the sync engine's storing
// path (FetchAndStore against an in-memory provider), the local attachment
// cache, drafts with their mirrors, queued and failed sends, snoozes.
//
// Mail is written and read back on worker threads (the slow part: raw
// messages, the MIME parser, the HTML pipeline) while the calling thread
// stores the batches in plan order, so the profile does not depend on the
// number of workers.
//
// Thread-safety: one Seed call at a time per database.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "tests/seed/plan.h"

namespace varlo::seed {

// "seed: the database already holds accounts; seed a fresh profile".
inline const base::Error ErrNotEmpty =
    base::Error::New("seed: the database already holds accounts; seed a fresh profile");

struct ProfileSettings {
  std::string Theme;        // "" leaves it unset
  std::string AgentAccess;  // "" off; "read" or "act": the switch on, every account at it
  std::vector<std::pair<std::string, std::string>> Extra;
};

struct SeedInput {
  std::string DataDir;
  std::string DBPath;
  ProfileSettings Settings;
  int Jobs = 2;
};

// Fills `db` (a write handle that db::Open has migrated) and returns the
// summary printed by the tool. Errors: ErrNotEmpty before anything is
// written; the writer's, the store's and the engine's, wrapped with what
// was being seeded.
base::Result<nlohmann::ordered_json> Seed(const base::Context& ctx, db::DB& db, const Plan& plan,
                                          const SeedInput& in);

}  // namespace varlo::seed
