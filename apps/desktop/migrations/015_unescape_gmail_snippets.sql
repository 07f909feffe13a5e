-- Gmail delivered its snippets with HTML entities; decode the stored ones.
-- "&amp;" goes last so that "&amp;#39;" becomes "&#39;" and is not decoded
-- twice.
UPDATE messages
SET snippet = replace(replace(replace(replace(replace(snippet,
    '&#39;', ''''), '&quot;', '"'), '&lt;', '<'), '&gt;', '>'), '&amp;', '&')
WHERE snippet LIKE '%&%;%'
  AND account_id IN (SELECT id FROM accounts WHERE kind = 'gmail');

UPDATE threads
SET snippet = replace(replace(replace(replace(replace(snippet,
    '&#39;', ''''), '&quot;', '"'), '&lt;', '<'), '&gt;', '>'), '&amp;', '&')
WHERE snippet LIKE '%&%;%'
  AND account_id IN (SELECT id FROM accounts WHERE kind = 'gmail');
