-- A send that uploads its message in a session the server keeps between
-- requests records the session's address as soon as the server gives it, so
-- that a restart goes on in the same session instead of uploading the whole
-- message again.
--   upload_session  the address of that session; '' for none
ALTER TABLE outbox_actions ADD COLUMN upload_session TEXT NOT NULL DEFAULT '';
