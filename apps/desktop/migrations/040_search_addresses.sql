-- What a reader sees of each message's senders and recipients (display
-- names and addresses, blank-separated), and a trigram index over it that
-- answers substring searches without reading every message. The stored
-- address lists are JSON, so searching them directly found keys and
-- punctuation ("email", "name") in every message.
--
-- Triggers keep both in step with every write of a message's address lists,
-- whichever code path writes them; the view says how a list reads. The text rows have their own integer key
-- (message rowids may change on VACUUM); the full-text rows use it.

CREATE TABLE search_address_text (
    id INTEGER PRIMARY KEY,
    message_id TEXT NOT NULL UNIQUE,
    from_text TEXT NOT NULL,
    to_text TEXT NOT NULL,
    cc_text TEXT NOT NULL,
    bcc_text TEXT NOT NULL
);

CREATE VIRTUAL TABLE search_addresses USING fts5(
    from_text,
    to_text,
    cc_text,
    bcc_text,
    content = 'search_address_text',
    content_rowid = 'id',
    tokenize = 'trigram'
);

CREATE VIEW search_address_source AS
SELECT m.id AS message_id,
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

INSERT INTO search_address_text (message_id, from_text, to_text, cc_text, bcc_text)
SELECT message_id, from_text, to_text, cc_text, bcc_text FROM search_address_source;

INSERT INTO search_addresses (search_addresses) VALUES ('rebuild');

CREATE TRIGGER search_address_text_ai AFTER INSERT ON search_address_text BEGIN
    INSERT INTO search_addresses (rowid, from_text, to_text, cc_text, bcc_text)
    VALUES (NEW.id, NEW.from_text, NEW.to_text, NEW.cc_text, NEW.bcc_text);
END;

CREATE TRIGGER search_address_text_ad AFTER DELETE ON search_address_text BEGIN
    INSERT INTO search_addresses (search_addresses, rowid, from_text, to_text, cc_text, bcc_text)
    VALUES ('delete', OLD.id, OLD.from_text, OLD.to_text, OLD.cc_text, OLD.bcc_text);
END;

CREATE TRIGGER messages_search_address_ai AFTER INSERT ON messages BEGIN
    INSERT INTO search_address_text (message_id, from_text, to_text, cc_text, bcc_text)
    SELECT message_id, from_text, to_text, cc_text, bcc_text
    FROM search_address_source WHERE message_id = NEW.id;
END;

-- Stored again by sync with the same lists, a message leaves its rows alone.
CREATE TRIGGER messages_search_address_au
AFTER UPDATE OF id, from_json, to_json, cc_json, bcc_json ON messages
WHEN OLD.id IS NOT NEW.id OR OLD.from_json IS NOT NEW.from_json OR OLD.to_json IS NOT NEW.to_json
    OR OLD.cc_json IS NOT NEW.cc_json OR OLD.bcc_json IS NOT NEW.bcc_json
BEGIN
    DELETE FROM search_address_text WHERE message_id = OLD.id;
    INSERT INTO search_address_text (message_id, from_text, to_text, cc_text, bcc_text)
    SELECT message_id, from_text, to_text, cc_text, bcc_text
    FROM search_address_source WHERE message_id = NEW.id;
END;

CREATE TRIGGER messages_search_address_ad AFTER DELETE ON messages BEGIN
    DELETE FROM search_address_text WHERE message_id = OLD.id;
END;
