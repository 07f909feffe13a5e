-- Which account owns each draft's attachment folder. The row outlives the
-- draft (no foreign key, no delete trigger), so a folder left behind by a
-- failed clean-up can still be attributed. Removal jobs record their drafts
-- and run the filesystem phase again, which now also clears the logs.

CREATE TABLE draft_attachment_owners (
    draft_id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL
);

INSERT INTO draft_attachment_owners (draft_id, account_id)
SELECT id, account_id FROM drafts;

CREATE TRIGGER draft_attachment_owner_after_insert AFTER INSERT ON drafts
BEGIN
    INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES (NEW.id, NEW.account_id)
    ON CONFLICT (draft_id) DO UPDATE SET account_id = excluded.account_id;
END;

CREATE TRIGGER draft_attachment_owner_after_account_update AFTER UPDATE OF account_id ON drafts
BEGIN
    UPDATE draft_attachment_owners SET account_id = NEW.account_id WHERE draft_id = NEW.id;
END;

ALTER TABLE account_removal_jobs ADD COLUMN draft_ids_json TEXT NOT NULL DEFAULT '[]';

UPDATE account_removal_jobs
SET draft_ids_json = (
    SELECT json_group_array(draft_id) FROM (
        SELECT draft_id FROM draft_attachment_owners o
        WHERE o.account_id = account_removal_jobs.account_id
        ORDER BY draft_id));

UPDATE account_removal_jobs
SET phase = 'filesystem', failure_class = ''
WHERE phase IN ('database', 'credential');
