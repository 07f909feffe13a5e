-- Rows that make a server keep a message (sends, draft uploads, meeting
-- replies) carry the Message-ID chosen when they were queued, and are marked
-- 'sending' before the server is asked, so a restart looks for that
-- Message-ID on the server before asking again.
ALTER TABLE outbox_actions ADD COLUMN message_id TEXT NOT NULL DEFAULT '';
ALTER TABLE outbox_actions ADD COLUMN state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'sending'));
