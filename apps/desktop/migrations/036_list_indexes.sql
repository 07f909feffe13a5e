-- Indexes for the hot reads of a large mailbox.
--
-- A thread's time in every folder list but Drafts; the list queries spell
-- the expression exactly like this so that these indexes serve them. The
-- two orders let a page of a big folder (or of all inboxes) walk threads
-- newest first and stop after one page instead of reading every member.
CREATE INDEX idx_threads_list_order ON threads (
    (CASE WHEN list_at = '' THEN last_message_at ELSE list_at END) DESC, id, unread);
CREATE INDEX idx_threads_account_list_order ON threads (
    account_id, (CASE WHEN list_at = '' THEN last_message_at ELSE list_at END) DESC, id, unread);

-- A folder's members without a visit to the membership rows (counts, small
-- folders' lists).
CREATE INDEX idx_message_folders_folder_message ON message_folders (folder_id, message_id);

-- A message's attachments, and the cascade when messages are deleted.
CREATE INDEX idx_attachments_message ON attachments (message_id);

-- A message's thread and read flag without a visit to its (wide) row: the
-- folder counts read them for every membership.
CREATE INDEX idx_messages_id_thread_unread ON messages (id, thread_id, unread);
