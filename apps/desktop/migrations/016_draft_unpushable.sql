-- The updated_at of draft content that the provider refused as malformed.
ALTER TABLE drafts ADD COLUMN unpushable_at TEXT NOT NULL DEFAULT '';
