-- A send and a draft upload change the server in several steps (the message
-- handed to the submission server, its copy filed in Sent, the server draft
-- it came from or replaced removed). Each step is recorded as it completes,
-- so a restart goes on at the first step not recorded and never repeats one.
--   step          '' until the first step is recorded, then the last one done
--   replaces      the server draft a draft upload replaces, recorded before
--                 the upload, so a restart can remove whichever copy is stale
--   message_date  the Date header the message was built with, so a step
--                 resumed after a restart builds the same bytes
--   content_at    the draft's updated_at that an upload carries
ALTER TABLE outbox_actions ADD COLUMN step TEXT NOT NULL DEFAULT '';
ALTER TABLE outbox_actions ADD COLUMN replaces TEXT NOT NULL DEFAULT '';
ALTER TABLE outbox_actions ADD COLUMN message_date TEXT NOT NULL DEFAULT '';
ALTER TABLE outbox_actions ADD COLUMN content_at TEXT NOT NULL DEFAULT '';
