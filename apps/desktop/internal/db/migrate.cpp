/*
 * Reads the version number from each script's name, looks it up in schema_migrations and runs the
 * scripts whose number is not there. The SQL first goes through the feature filter, and the
 * no-transaction marker is looked for in what the filter returns. On the ordinary path one Tx
 * carries the script, the code step found under the same number and the version row, so the three
 * are committed or undone together. An error ends the loop, and later scripts wait for the next
 * run.
 */
#include "internal/db/migrate.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::db {

namespace {

constexpr std::string_view kNoTransactionMarker = "-- varlo:no-transaction";
constexpr std::string_view kSecureDeleteMarker = "-- varlo:requires fts5-secure-delete";

// Takes the digits before the first underscore in base ten, so "028_rebuild.sql" gives 28. A name
// without an underscore is parsed whole: "12.sql" is refused because parsing stops at the dot.
base::Result<int> ParseVersion(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('_'));
  int v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars accepts a numeric prefix, so "12a" would pass as 12 without the comparison of ptr
  // with the end.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    base::Error num = base::Errorf(
        "strconv.Atoi: parsing %q: %s", digits,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return base::Errorf("bad migration name %q: %w", name, num);
  }
  return v;
}

struct SnippetChange {
  std::string id;
  std::string thread_id;
  std::string before;
  std::string after;
};

}  // namespace

bool isNoTransaction(std::string_view script) {
  std::string_view first = script.substr(0, script.find('\n'));
  return base::TrimAsciiSpace(first) == kNoTransactionMarker;
}

// Works line by line: the marker line starts the skipping, and the first line that ends in ';'
// stops it and is dropped too. A guarded statement may therefore span lines, but only its last
// line may end in a semicolon.
std::string StripUnsupportedStatements(std::string_view script, bool fts5_secure_delete) {
  if (fts5_secure_delete) return std::string(script);
  std::string out;
  bool skipping = false;
  while (!script.empty()) {
    size_t nl = script.find('\n');
    // The newline stays with its line, so kept text is copied byte for byte.
    std::string_view line = script.substr(0, nl == std::string_view::npos ? script.size() : nl + 1);
    script.remove_prefix(line.size());
    std::string_view trimmed = base::TrimAsciiSpace(line);
    if (!skipping && trimmed == kSecureDeleteMarker) {
      skipping = true;
      continue;
    }
    if (skipping) {
      if (!trimmed.empty() && trimmed.back() == ';') skipping = false;
      continue;
    }
    out.append(line);
  }
  return out;
}

const std::map<int, CodeMigration>& codeMigrations() {
  static const std::map<int, CodeMigration> steps = {
      {28, rebuildIMAPSnippets},
      {33, rebuildIMAPSnippets},
  };
  return steps;
}

base::Status rebuildIMAPSnippets(const base::Context& ctx, Tx& tx, const SnippetFunc& snippet) {
  if (!snippet) return base::Error::New("rebuild imap snippets: no snippet function");
  // Changes are collected first, so the query is finished before the updates write to the messages
  // table it reads.
  std::vector<SnippetChange> changes;
  {
    auto rows = tx.Query(ctx,
                         "SELECT m.id, m.thread_id, m.snippet, b.text, b.html "
                         "FROM messages m "
                         "JOIN message_bodies b ON b.message_id = m.id "
                         "JOIN accounts a ON a.id = m.account_id "
                         "WHERE a.kind = 'imap' OR a.transport = 'imap'");
    if (!rows) return base::Errorf("select imap snippets: %w", rows.error());
    while (rows->Next()) {
      SnippetChange c;
      std::string text, html;
      TRY(rows->Scan(c.id, c.thread_id, c.before, text, html));
      c.after = snippet(text, html);
      if (c.after == c.before) continue;
      changes.push_back(std::move(c));
    }
    TRY(rows->Err());
  }
  for (const SnippetChange& c : changes) {
    TRY(tx.Exec(ctx, "UPDATE messages SET snippet = ? WHERE id = ?", c.after, c.id));
    // The two columns are compared separately. For an old snippet "old1", a thread holding "old1"
    // and "other" gets only the first replaced.
    TRY(tx.Exec(ctx,
                "UPDATE threads SET "
                "snippet = CASE WHEN snippet = ? THEN ? ELSE snippet END, "
                "list_snippet = CASE WHEN list_snippet = ? THEN ? ELSE list_snippet END "
                "WHERE id = ?",
                c.before, c.after, c.before, c.after, c.thread_id));
  }
  return base::Ok();
}

base::Status migrate(const base::Context& ctx, DB& db, std::span<const Migration> scripts,
                     const SnippetFunc& snippet) {
  if (auto r = db.Exec(ctx,
                       "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                       "applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
      !r) {
    return base::Errorf("create schema_migrations: %w", r.error());
  }

  std::vector<const Migration*> ordered;
  for (const Migration& m : scripts) {
    if (m.name.size() > 4 && m.name.ends_with(".sql")) ordered.push_back(&m);
  }
  // The order is that of text, not of numbers, so the zero padding matters: "010_" sorts after
  // "009_", but "10_" would sort before "9_".
  std::sort(ordered.begin(), ordered.end(),
            [](const Migration* a, const Migration* b) { return a->name < b->name; });

  const bool secure_delete = HasFTS5SecureDelete();
  for (const Migration* m : ordered) {
    const int version = TRY(ParseVersion(m->name));

    // An unreadable bookkeeping table must stop the run: treating it as "not
    // applied" would run recorded scripts again (012 again would mark every
    // dirty draft clean).
    int64_t count = 0;
    if (auto st =
            db.QueryRow(ctx, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?", version)
                .Scan(count);
        !st) {
      return base::Errorf("count schema_migrations %s: %w", m->name, st.error());
    }
    if (count > 0) continue;

    const std::string sql = StripUnsupportedStatements(m->sql, secure_delete);
    // With no Tx around the script, its version row is a separate statement, written only after
    // the script has succeeded. Code steps are not looked up on this path.
    if (isNoTransaction(sql)) {
      if (auto r = db.Exec(ctx, sql); !r) return base::Errorf("apply %s: %w", m->name, r.error());
      TRY(db.Exec(ctx, "INSERT INTO schema_migrations (version) VALUES (?)", version));
      continue;
    }

    Tx tx = TRY(db.Begin(ctx));
    if (auto r = tx.Exec(ctx, sql); !r) {
      (void)tx.Rollback();
      return base::Errorf("apply %s: %w", m->name, r.error());
    }
    // The step runs after the script, so it sees the new schema, and before the version row, so a
    // failing step leaves the version unrecorded.
    const auto& steps = codeMigrations();
    if (auto it = steps.find(version); it != steps.end()) {
      if (auto st = it->second(ctx, tx, snippet); !st) {
        (void)tx.Rollback();
        return base::Errorf("apply %s: %w", m->name, st.error());
      }
    }
    if (auto r = tx.Exec(ctx, "INSERT INTO schema_migrations (version) VALUES (?)", version); !r) {
      (void)tx.Rollback();
      return r.error();
    }
    TRY(tx.Commit());
  }
  return base::Ok();
}

}  // namespace varlo::db
