-- Snoozed threads, keyed by provider ids because sync may re-create the
-- thread and message rows, and the server folder that holds them.

CREATE TABLE snoozes (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    thread_provider_id TEXT NOT NULL,
    wake_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    woke_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account_id, thread_provider_id)
);

CREATE INDEX idx_snoozes_due ON snoozes(wake_at) WHERE woke_at = '';

ALTER TABLE accounts ADD COLUMN snoozed_folder_provider_id TEXT NOT NULL DEFAULT '';
