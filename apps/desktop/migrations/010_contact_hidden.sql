-- Suggestions the user dismissed.
ALTER TABLE contacts ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
