-- The paperclip counts only attachments the reader can download: a nameless
-- part or an image the HTML body embeds by "cid:" is not one. A message
-- flagged without any attachment row keeps its flag.

UPDATE messages
SET has_attachments = 0
WHERE has_attachments = 1
  AND EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = messages.id)
  AND NOT EXISTS (
      SELECT 1 FROM attachments a
      WHERE a.message_id = messages.id
        AND a.filename <> ''
        AND NOT (
            substr(lower(a.mime_type), 1, 6) = 'image/'
            AND a.content_id <> ''
            AND instr(lower(COALESCE((SELECT b.html FROM message_bodies b WHERE b.message_id = messages.id), '')),
                      'cid:' || lower(a.content_id)) > 0));

UPDATE threads
SET has_attachments = 0
WHERE has_attachments = 1
  AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.thread_id = threads.id AND m.has_attachments = 1);
