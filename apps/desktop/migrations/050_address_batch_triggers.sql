-- An address row stored while a batch is open only joins the waiting list,
-- yet its trigger still ran the statement that writes the trigram index,
-- which then found nothing to write. Having run, that statement made the
-- index a part of the transaction, and every later savepoint of the batch
-- (storing one message opens several) called into it. Each of the two
-- cases is now a trigger of its own whose condition is tested before it
-- runs, so a batched row never touches the index until the batch ends.

DROP TRIGGER search_address_text_ai;

CREATE TRIGGER search_address_text_ai AFTER INSERT ON search_address_text
WHEN NOT EXISTS (SELECT 1 FROM search_address_pending WHERE id = 0)
BEGIN
    INSERT INTO search_addresses (rowid, from_text, to_text, cc_text, bcc_text)
    VALUES (NEW.id, NEW.from_text, NEW.to_text, NEW.cc_text, NEW.bcc_text);
END;

CREATE TRIGGER search_address_text_pending_ai AFTER INSERT ON search_address_text
WHEN EXISTS (SELECT 1 FROM search_address_pending WHERE id = 0)
BEGIN
    INSERT INTO search_address_pending (id) VALUES (NEW.id);
END;
