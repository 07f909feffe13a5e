-- The durable checkpoint of an account removal. No foreign key: the job
-- outlives the account row.
CREATE TABLE account_removal_jobs (
    account_id TEXT PRIMARY KEY,
    keychain_ref TEXT NOT NULL,
    phase TEXT NOT NULL CHECK (phase IN ('stop_account','database','filesystem','credential')),
    failure_class TEXT NOT NULL DEFAULT '',
    retry_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
