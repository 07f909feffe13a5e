-- The full-text index for local search. message_id is stored, not searched.
CREATE VIRTUAL TABLE search_index USING fts5(
    message_id UNINDEXED,
    subject,
    participants,
    body,
    tokenize = 'porter unicode61'
);
