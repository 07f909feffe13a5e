-- Whether revoking the Google grant was attempted.
ALTER TABLE account_removal_jobs ADD COLUMN google_revocation_attempted INTEGER NOT NULL DEFAULT 0
    CHECK (google_revocation_attempted IN (0, 1));
