-- Folder lists show a thread by its newest message that is not a draft (a
-- message in a drafts-role folder); the Drafts folder keeps the draft-inclusive
-- columns. A thread of drafts only falls back to those.

ALTER TABLE threads ADD COLUMN list_subject TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN list_snippet TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN list_at TEXT NOT NULL DEFAULT '';
ALTER TABLE threads ADD COLUMN has_draft INTEGER NOT NULL DEFAULT 0;

UPDATE threads
SET has_draft = EXISTS (
        SELECT 1 FROM messages m
        JOIN message_folders mf ON mf.message_id = m.id
        JOIN folders f ON f.id = mf.folder_id
        WHERE m.thread_id = threads.id AND f.role = 'drafts'),
    list_subject = COALESCE((
        SELECT m.subject FROM messages m
        WHERE m.thread_id = threads.id
          AND NOT EXISTS (SELECT 1 FROM message_folders mf JOIN folders f ON f.id = mf.folder_id
                          WHERE mf.message_id = m.id AND f.role = 'drafts')
        ORDER BY m.date DESC LIMIT 1), subject),
    list_snippet = COALESCE((
        SELECT m.snippet FROM messages m
        WHERE m.thread_id = threads.id
          AND NOT EXISTS (SELECT 1 FROM message_folders mf JOIN folders f ON f.id = mf.folder_id
                          WHERE mf.message_id = m.id AND f.role = 'drafts')
        ORDER BY m.date DESC LIMIT 1), snippet),
    list_at = COALESCE((
        SELECT MAX(m.date) FROM messages m
        WHERE m.thread_id = threads.id
          AND NOT EXISTS (SELECT 1 FROM message_folders mf JOIN folders f ON f.id = mf.folder_id
                          WHERE mf.message_id = m.id AND f.role = 'drafts')), last_message_at);
