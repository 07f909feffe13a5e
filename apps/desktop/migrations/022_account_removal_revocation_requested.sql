-- The flag is recorded before the network call: it says requested, not attempted.
ALTER TABLE account_removal_jobs RENAME COLUMN google_revocation_attempted TO google_revocation_requested;
