-- The length of the cached copy as it was written. Providers report encoded
-- or approximate part sizes, so the cache is checked against this instead;
-- -1 (nothing recorded) never matches a file.
ALTER TABLE attachments ADD COLUMN local_size INTEGER NOT NULL DEFAULT -1;
