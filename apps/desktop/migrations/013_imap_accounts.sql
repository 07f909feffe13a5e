-- varlo:no-transaction
-- IMAP accounts: widen the kind CHECK, which needs a new accounts table.
-- Foreign keys go off first, or dropping the old table would cascade into
-- every folder, thread, message and snooze of every account; the pragma has
-- no effect inside a transaction, hence the script's own BEGIN ... COMMIT.
PRAGMA foreign_keys = OFF;
BEGIN;
CREATE TABLE accounts_new (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('gmail','fastmail','imap')),
    email TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT '#8b8b8b',
    keychain_ref TEXT NOT NULL DEFAULT '',
    sync_token TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'ok' CHECK (status IN ('ok','syncing','auth-error')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    archive_backfilled INTEGER NOT NULL DEFAULT 0,
    special_folders_backfilled INTEGER NOT NULL DEFAULT 0,
    snoozed_folder_provider_id TEXT NOT NULL DEFAULT '',
    imap_settings TEXT NOT NULL DEFAULT ''
);
INSERT INTO accounts_new (id, kind, email, display_name, color, keychain_ref, sync_token, status,
                          created_at, archive_backfilled, special_folders_backfilled,
                          snoozed_folder_provider_id)
SELECT id, kind, email, display_name, color, keychain_ref, sync_token, status,
       created_at, archive_backfilled, special_folders_backfilled, snoozed_folder_provider_id
FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_new RENAME TO accounts;
COMMIT;
PRAGMA foreign_keys = ON;
