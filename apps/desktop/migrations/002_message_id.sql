-- The RFC 5322 Message-ID of each message, for replies and threading.
ALTER TABLE messages ADD COLUMN message_id TEXT NOT NULL DEFAULT '';
