-- The (folder_id, message_id) index answers everything the folder-only one
-- did, the folder's cascade included; storing a membership then writes two
-- index entries instead of three.
DROP INDEX idx_message_folders_folder;
