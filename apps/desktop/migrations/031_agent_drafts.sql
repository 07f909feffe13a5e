-- Drafts created by AI agents; the row outlives the draft and holds no mail
-- content. The index serves the rolling daily send cap.
CREATE TABLE agent_drafts (
    draft_id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    agent TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'queued', 'sent', 'discarded')),
    created_at TEXT NOT NULL,
    queued_at TEXT,
    sent_at TEXT
);

CREATE INDEX agent_drafts_account_queued ON agent_drafts (account_id, queued_at);
