-- Gmail's one-time fill now covers Archive, Trash and Spam; every account
-- starts unmarked so that it runs once more.
ALTER TABLE accounts ADD COLUMN special_folders_backfilled INTEGER NOT NULL DEFAULT 0;
