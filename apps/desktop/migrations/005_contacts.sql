-- Addresses seen in mail, for recipient suggestions, filled from the mail
-- already stored: one contact per account and address, counting each message
-- once however many of its fields name the address.

CREATE TABLE contacts (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    seen_count INTEGER NOT NULL DEFAULT 0,
    last_seen_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account_id, email)
);

INSERT INTO contacts (account_id, email, name, seen_count, last_seen_at)
SELECT account_id, email, COALESCE(MAX(NULLIF(name, '')), ''), COUNT(*), MAX(date)
FROM (
    SELECT account_id, message_id, email, COALESCE(MAX(NULLIF(name, '')), '') AS name, MAX(date) AS date
    FROM (
        SELECT m.account_id AS account_id, m.id AS message_id, m.date AS date,
               lower(trim(json_extract(j.value, '$.email'))) AS email,
               trim(COALESCE(json_extract(j.value, '$.name'), '')) AS name
        FROM messages m, json_each(CASE WHEN json_valid(m.from_json) THEN m.from_json ELSE '[]' END) j
        WHERE j.type = 'object'
        UNION ALL
        SELECT m.account_id, m.id, m.date,
               lower(trim(json_extract(j.value, '$.email'))),
               trim(COALESCE(json_extract(j.value, '$.name'), ''))
        FROM messages m, json_each(CASE WHEN json_valid(m.to_json) THEN m.to_json ELSE '[]' END) j
        WHERE j.type = 'object'
        UNION ALL
        SELECT m.account_id, m.id, m.date,
               lower(trim(json_extract(j.value, '$.email'))),
               trim(COALESCE(json_extract(j.value, '$.name'), ''))
        FROM messages m, json_each(CASE WHEN json_valid(m.cc_json) THEN m.cc_json ELSE '[]' END) j
        WHERE j.type = 'object'
        UNION ALL
        SELECT m.account_id, m.id, m.date,
               lower(trim(json_extract(j.value, '$.email'))),
               trim(COALESCE(json_extract(j.value, '$.name'), ''))
        FROM messages m, json_each(CASE WHEN json_valid(m.bcc_json) THEN m.bcc_json ELSE '[]' END) j
        WHERE j.type = 'object'
    )
    WHERE email IS NOT NULL AND email <> ''
    GROUP BY account_id, message_id, email
)
GROUP BY account_id, email;
