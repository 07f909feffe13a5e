-- Remote-image permissions per account and sender; the old allow-list that
-- belonged to no account goes. Deleted search rows lose their terms at once.

CREATE TABLE remote_image_permissions (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    sender_email TEXT NOT NULL,
    PRIMARY KEY (account_id, sender_email)
);

-- varlo:requires fts5-secure-delete
INSERT INTO search_index (search_index, rank) VALUES ('secure-delete', 1);

DELETE FROM settings WHERE key = 'image_allowlist';
