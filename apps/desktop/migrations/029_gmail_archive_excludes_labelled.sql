-- A Gmail message that carries a label shows under its label only, not in
-- the virtual archive folder.
DELETE FROM message_folders
WHERE folder_id IN (SELECT id FROM folders WHERE provider_id = '__varlo_archive__')
  AND EXISTS (
      SELECT 1 FROM message_folders mf
      JOIN folders f ON f.id = mf.folder_id
      WHERE mf.message_id = message_folders.message_id AND f.role = 'custom');
