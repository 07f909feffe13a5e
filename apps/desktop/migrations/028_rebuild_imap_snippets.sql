-- Recomputes the snippets of IMAP-backed messages from their stored bodies;
-- the work is a code step run in this version's transaction.
SELECT 1;
