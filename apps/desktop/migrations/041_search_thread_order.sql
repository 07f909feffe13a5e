-- Search pages list threads newest first, ties by id. With the time alone
-- indexed, SQLite sorts every thread for the tie-break before a scoped walk
-- can stop after one page, testing the scope on all of them; with the id
-- beside it the walk reads threads in page order and stops. The new index
-- serves everything the old one did.
DROP INDEX idx_threads_last_message_at;
CREATE INDEX idx_threads_last_message_at_id ON threads (last_message_at DESC, id);
