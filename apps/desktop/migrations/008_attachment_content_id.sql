-- The Content-ID of parts that the body references as "cid:".
ALTER TABLE attachments ADD COLUMN content_id TEXT NOT NULL DEFAULT '';
