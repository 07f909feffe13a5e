-- Recomputes IMAP snippets again: plain-text parts holding leaked style rules
-- now fall back to the HTML body. The work is a code step run in this
-- version's transaction.
SELECT 1;
