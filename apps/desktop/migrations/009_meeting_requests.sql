-- Meeting invitations carried by messages, and the user's answers, which are
-- keyed by event so that they survive the message row being replaced.

CREATE TABLE meeting_requests (
    message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    method TEXT NOT NULL DEFAULT '',
    sequence INTEGER NOT NULL DEFAULT 0,
    summary TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    location TEXT NOT NULL DEFAULT '',
    starts_at TEXT NOT NULL DEFAULT '',
    ends_at TEXT NOT NULL DEFAULT '',
    all_day INTEGER NOT NULL DEFAULT 0,
    tz_label TEXT NOT NULL DEFAULT '',
    organizer_json TEXT NOT NULL DEFAULT '{}',
    attendees_json TEXT NOT NULL DEFAULT '[]',
    recurrence TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    is_attendee INTEGER NOT NULL DEFAULT 0,
    raw_ics BLOB NOT NULL
);

CREATE INDEX idx_meeting_requests_uid ON meeting_requests(account_id, uid);

CREATE TABLE meeting_responses (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    response TEXT NOT NULL CHECK (response IN ('accepted','tentative','declined')),
    sequence INTEGER NOT NULL DEFAULT 0,
    responded_at TEXT NOT NULL,
    PRIMARY KEY (account_id, uid)
);
