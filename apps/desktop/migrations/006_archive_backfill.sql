-- Marks accounts whose Gmail archive was filled once from the server.
ALTER TABLE accounts ADD COLUMN archive_backfilled INTEGER NOT NULL DEFAULT 0;
