-- Drafts sync with the server. Existing drafts count as uploaded, so none is
-- dirty and none is sent up at the next start.
ALTER TABLE drafts ADD COLUMN provider_message_id TEXT NOT NULL DEFAULT '';
ALTER TABLE drafts ADD COLUMN pushed_at TEXT NOT NULL DEFAULT '';
UPDATE drafts SET pushed_at = updated_at;
