// Schema migrations.
//
// The numbered scripts of apps/desktop/migrations ("001_init.sql" ...) are
// compiled into the program. `migrate` applies, in name order, every script
// whose version the database has not recorded in "schema_migrations", each in
// its own transaction together with its version row and, for versions 28 and
// 33, the code step `rebuildIMAPSnippets`. A script whose first line is
// "-- varlo:no-transaction" runs outside any transaction (it manages its own,
// because foreign keys can only be switched off outside one).
//
// A statement preceded by the line "-- varlo:requires fts5-secure-delete"
// runs only where SQLite offers FTS5's secure-delete option; elsewhere it is
// left out and the script still records its version.
//
// Thread-safety: run once at start-up, before anything else uses the handle.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::db {

struct Migration {
  std::string_view name;  // "001_init.sql"
  std::string_view sql;
};

// The embedded scripts, sorted by name.
std::span<const Migration> EmbeddedMigrations();

// A migration step written in code, run in its version's transaction after
// the version's script.
using CodeMigration =
    std::function<base::Status(const base::Context& ctx, Tx& tx, const SnippetFunc& snippet)>;

// Version -> code step: 28 and 33 -> rebuildIMAPSnippets.
const std::map<int, CodeMigration>& codeMigrations();

// Applies the scripts of `scripts` (the embedded set in the program; tests
// pass a part of it) that `db` has not recorded. Errors: "create
// schema_migrations: %w", "bad migration name %q: %w", "count
// schema_migrations %s: %w" (the bookkeeping could not be read: nothing is
// run rather than risk running a recorded script again), "apply %s: %w", and
// the driver's errors of begin, insert and commit unchanged. Every version
// applied before an error stays recorded.
base::Status migrate(const base::Context& ctx, DB& db, std::span<const Migration> scripts,
                     const SnippetFunc& snippet);

// The first line of `script`, trimmed of white space, is "-- varlo:no-transaction".
bool isNoTransaction(std::string_view script);

// Recomputes the snippets of messages of IMAP-backed accounts (kind 'imap'
// or transport 'imap') from their stored bodies and corrects each changed
// message and the thread snippets that were copies of the old one.
base::Status rebuildIMAPSnippets(const base::Context& ctx, Tx& tx, const SnippetFunc& snippet);

// `script` without the statements that need features this SQLite lacks.
std::string StripUnsupportedStatements(std::string_view script, bool fts5_secure_delete);

}  // namespace varlo::db
