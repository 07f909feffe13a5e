-- Search pages walk threads newest first and test each thread's messages.
-- Reading a message row (and its address row) per message made a page on a
-- newly opened database cost a few disk pages per message; the address rows
-- now carry their message's thread, and one index holds, per thread, every
-- message id with its address text, so a thread is one seek and no row is
-- read. The thread order index carries the unread flag for the same reason.

ALTER TABLE search_address_text ADD COLUMN thread_id TEXT NOT NULL DEFAULT '';

UPDATE search_address_text
SET thread_id = COALESCE((SELECT m.thread_id FROM messages m
                          WHERE m.id = search_address_text.message_id), '');

CREATE INDEX idx_search_address_text_thread ON search_address_text (
    thread_id, message_id, from_text, to_text, cc_text, bcc_text);

DROP TRIGGER messages_search_address_ai;
DROP TRIGGER messages_search_address_au;
DROP VIEW search_address_source;

CREATE VIEW search_address_source AS
SELECT m.id AS message_id, m.thread_id AS thread_id,
    (SELECT COALESCE(group_concat(COALESCE(json_extract(j.value, '$.name'), '') || ' ' ||
            COALESCE(json_extract(j.value, '$.email'), ''), ' '), '')
     FROM json_each(CASE WHEN json_valid(m.from_json) THEN m.from_json ELSE '[]' END) j
     WHERE j.type = 'object') AS from_text,
    (SELECT COALESCE(group_concat(COALESCE(json_extract(j.value, '$.name'), '') || ' ' ||
            COALESCE(json_extract(j.value, '$.email'), ''), ' '), '')
     FROM json_each(CASE WHEN json_valid(m.to_json) THEN m.to_json ELSE '[]' END) j
     WHERE j.type = 'object') AS to_text,
    (SELECT COALESCE(group_concat(COALESCE(json_extract(j.value, '$.name'), '') || ' ' ||
            COALESCE(json_extract(j.value, '$.email'), ''), ' '), '')
     FROM json_each(CASE WHEN json_valid(m.cc_json) THEN m.cc_json ELSE '[]' END) j
     WHERE j.type = 'object') AS cc_text,
    (SELECT COALESCE(group_concat(COALESCE(json_extract(j.value, '$.name'), '') || ' ' ||
            COALESCE(json_extract(j.value, '$.email'), ''), ' '), '')
     FROM json_each(CASE WHEN json_valid(m.bcc_json) THEN m.bcc_json ELSE '[]' END) j
     WHERE j.type = 'object') AS bcc_text
FROM messages m;

CREATE TRIGGER messages_search_address_ai AFTER INSERT ON messages BEGIN
    INSERT INTO search_address_text (message_id, thread_id, from_text, to_text, cc_text, bcc_text)
    SELECT message_id, thread_id, from_text, to_text, cc_text, bcc_text
    FROM search_address_source WHERE message_id = NEW.id;
END;

CREATE TRIGGER messages_search_address_au
AFTER UPDATE OF id, from_json, to_json, cc_json, bcc_json ON messages
WHEN OLD.id IS NOT NEW.id OR OLD.from_json IS NOT NEW.from_json OR OLD.to_json IS NOT NEW.to_json
    OR OLD.cc_json IS NOT NEW.cc_json OR OLD.bcc_json IS NOT NEW.bcc_json
BEGIN
    DELETE FROM search_address_text WHERE message_id = OLD.id;
    INSERT INTO search_address_text (message_id, thread_id, from_text, to_text, cc_text, bcc_text)
    SELECT message_id, thread_id, from_text, to_text, cc_text, bcc_text
    FROM search_address_source WHERE message_id = NEW.id;
END;

-- A message moved to another thread keeps its text; only the key changes.
CREATE TRIGGER messages_search_address_thread_au AFTER UPDATE OF thread_id ON messages
WHEN OLD.thread_id IS NOT NEW.thread_id
BEGIN
    UPDATE search_address_text SET thread_id = NEW.thread_id WHERE message_id = NEW.id;
END;

DROP INDEX idx_threads_last_message_at_id;
CREATE INDEX idx_threads_last_message_at_id ON threads (last_message_at DESC, id, unread);
