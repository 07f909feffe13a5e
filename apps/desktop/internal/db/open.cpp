/*
 * Opens a database for writing in a fixed order: file preparation, connection, migrations, then
 * file hardening, with both file steps skipped for ":memory:". A failure at any step returns an
 * error instead of a handle. The read-only path just connects, so it runs no migrations.
 */
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/localstorage/files.h"

namespace varlo::db {

namespace {

constexpr std::string_view kMemory = ":memory:";

}  // namespace

base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, std::string_view path,
                                       SnippetFunc snippet) {
  const bool memory = path == kMemory;
  const std::string file(path);
  if (!memory) {
    if (auto st = localstorage::PrepareDatabase(file); !st)
      return base::Errorf("prepare database: %w", st.error());
  }
  std::unique_ptr<DB> db = TRY(Connect(path, Mode::kWrite));
  // The close result is dropped so that the caller gets the migration error.
  if (auto st = migrate(ctx, *db, EmbeddedMigrations(), snippet); !st) {
    (void)db->Close();
    return st.error();
  }
  if (!memory) {
    if (auto st = localstorage::HardenDatabase(file); !st) {
      (void)db->Close();
      return base::Errorf("harden database: %w", st.error());
    }
  }
  return db;
}

base::Result<std::unique_ptr<DB>> OpenReadOnly(std::string_view path) {
  return Connect(path, Mode::kReadOnly);
}

}  // namespace varlo::db
