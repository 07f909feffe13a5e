-- A folder found on the server keeps this mark until its window of mail
-- has been fetched, so a fill cut short by a crash is redone on the next
-- pass instead of leaving the folder empty for good.
ALTER TABLE folders ADD COLUMN needs_window INTEGER NOT NULL DEFAULT 0 CHECK (needs_window IN (0, 1));
