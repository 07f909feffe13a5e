-- A batch of stored mail reaches the trigram index of addresses in one
-- statement. Rows written one message at a time each became a segment of
-- their own (SQLite's full-text tables write out what they hold at every
-- statement that opens a savepoint, and storing a message runs many), merged
-- and rewritten again and again as the mailbox grew.
--
-- While search_address_pending holds the row 0, a batch is being stored:
-- new address rows wait in it (by id) instead of entering the index, and a
-- deleted row that is still waiting only leaves the list. The batch ends by
-- indexing the waiting rows and emptying the table, in its own transaction,
-- so no commit leaves a row waiting.

CREATE TABLE search_address_pending (id INTEGER PRIMARY KEY);

DROP TRIGGER search_address_text_ai;
DROP TRIGGER search_address_text_ad;

CREATE TRIGGER search_address_text_ai AFTER INSERT ON search_address_text BEGIN
    INSERT INTO search_addresses (rowid, from_text, to_text, cc_text, bcc_text)
    SELECT NEW.id, NEW.from_text, NEW.to_text, NEW.cc_text, NEW.bcc_text
    WHERE NOT EXISTS (SELECT 1 FROM search_address_pending WHERE id = 0);
    INSERT INTO search_address_pending (id)
    SELECT NEW.id WHERE EXISTS (SELECT 1 FROM search_address_pending WHERE id = 0);
END;

CREATE TRIGGER search_address_text_ad AFTER DELETE ON search_address_text BEGIN
    INSERT INTO search_addresses (search_addresses, rowid, from_text, to_text, cc_text, bcc_text)
    SELECT 'delete', OLD.id, OLD.from_text, OLD.to_text, OLD.cc_text, OLD.bcc_text
    WHERE NOT EXISTS (SELECT 1 FROM search_address_pending WHERE id = OLD.id);
    DELETE FROM search_address_pending WHERE id = OLD.id;
END;
