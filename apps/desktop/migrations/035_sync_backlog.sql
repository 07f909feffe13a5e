-- Changes taken from a provider but not yet applied locally, in the
-- provider's order, so a crash between recording the new state token and
-- applying the changes loses none of them.
CREATE TABLE sync_backlog (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    provider_id TEXT NOT NULL,
    change TEXT NOT NULL CHECK (change IN ('created', 'updated', 'destroyed')),
    UNIQUE (account_id, provider_id)
);
