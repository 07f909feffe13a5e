-- Which account sends a new message, chosen from its To recipients.
CREATE TABLE from_account_rules (
    pattern TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE
);
