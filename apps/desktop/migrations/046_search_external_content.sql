-- The full-text table keeps no copy of the bodies: it indexes a view over
-- search_docs, the row each indexed message has, and the message's stored
-- plain text. A row's body is NULL while the indexed text is exactly the
-- message's message_bodies.text, and holds the indexed text itself when it
-- differs (an HTML-only message indexes its text without tags, a message
-- without body its subject) or when that stored text changes or goes before
-- the row does: the triggers below copy it into the row first, so the view
-- always gives back what was indexed, which removing a row needs.
--
-- search_index keeps its name, columns, rowids and tokenizer; the rowid is
-- search_docs.id. Without column sizes (nothing ranks matches) a message
-- writes one row fewer. The old table's rows move over as they are and the
-- index is built again from them, all in this script's one transaction.

CREATE TABLE search_docs (
    id INTEGER PRIMARY KEY,
    message_id TEXT NOT NULL UNIQUE,
    subject TEXT NOT NULL,
    participants TEXT NOT NULL,
    body TEXT
);

-- One row per message: should an old index hold two for one id, the later
-- one is what Index wrote last (SQLite takes a bare column from the row that
-- gave MAX).
INSERT INTO search_docs (id, message_id, subject, participants, body)
SELECT id, message_id, subject, participants,
    CASE WHEN body IS (SELECT b.text FROM message_bodies b WHERE b.message_id = o.message_id)
         THEN NULL ELSE body END
FROM (SELECT MAX(s.rowid) AS id, s.message_id, COALESCE(s.subject, '') AS subject,
             COALESCE(s.participants, '') AS participants, COALESCE(s.body, '') AS body
      FROM search_index s WHERE s.message_id IS NOT NULL GROUP BY s.message_id) o;

DROP TABLE search_index;

CREATE VIEW search_content AS
SELECT d.id, d.message_id, d.subject, d.participants, COALESCE(d.body, b.text, '') AS body
FROM search_docs d LEFT JOIN message_bodies b ON b.message_id = d.message_id;

CREATE VIRTUAL TABLE search_index USING fts5(
    message_id UNINDEXED,
    subject,
    participants,
    body,
    content = 'search_content',
    content_rowid = 'id',
    columnsize = 0,
    tokenize = 'porter unicode61'
);

INSERT INTO search_index (search_index) VALUES ('rebuild');

-- varlo:requires fts5-secure-delete
INSERT INTO search_index (search_index, rank) VALUES ('secure-delete', 1);

CREATE TRIGGER message_bodies_search_text_au
BEFORE UPDATE OF message_id, text ON message_bodies
WHEN OLD.message_id IS NOT NEW.message_id OR OLD.text IS NOT NEW.text
BEGIN
    UPDATE search_docs SET body = OLD.text WHERE message_id = OLD.message_id AND body IS NULL;
END;

CREATE TRIGGER message_bodies_search_text_bd BEFORE DELETE ON message_bodies BEGIN
    UPDATE search_docs SET body = OLD.text WHERE message_id = OLD.message_id AND body IS NULL;
END;
