-- Recipients without an address made providers refuse drafts. Drop them from
-- every recipient list (keeping the others in order, updated_at untouched so
-- no draft turns dirty) and clear every refusal mark so the drafts are tried
-- again. Elements are ordered in a subquery: this SQLite has no ORDER BY
-- inside an aggregate.

UPDATE drafts
SET to_json = (
    SELECT json_group_array(json(element)) FROM (
        SELECT CASE type
                 WHEN 'object' THEN value WHEN 'array' THEN value
                 WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null'
                 ELSE json_quote(value) END AS element
        FROM json_each(drafts.to_json)
        WHERE trim(COALESCE(json_extract(drafts.to_json, fullkey || '.email'), '')) <> ''
        ORDER BY key))
WHERE json_valid(to_json) AND json_type(to_json) = 'array'
  AND EXISTS (SELECT 1 FROM json_each(drafts.to_json)
              WHERE trim(COALESCE(json_extract(drafts.to_json, fullkey || '.email'), '')) = '');

UPDATE drafts
SET cc_json = (
    SELECT json_group_array(json(element)) FROM (
        SELECT CASE type
                 WHEN 'object' THEN value WHEN 'array' THEN value
                 WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null'
                 ELSE json_quote(value) END AS element
        FROM json_each(drafts.cc_json)
        WHERE trim(COALESCE(json_extract(drafts.cc_json, fullkey || '.email'), '')) <> ''
        ORDER BY key))
WHERE json_valid(cc_json) AND json_type(cc_json) = 'array'
  AND EXISTS (SELECT 1 FROM json_each(drafts.cc_json)
              WHERE trim(COALESCE(json_extract(drafts.cc_json, fullkey || '.email'), '')) = '');

UPDATE drafts
SET bcc_json = (
    SELECT json_group_array(json(element)) FROM (
        SELECT CASE type
                 WHEN 'object' THEN value WHEN 'array' THEN value
                 WHEN 'true' THEN 'true' WHEN 'false' THEN 'false' WHEN 'null' THEN 'null'
                 ELSE json_quote(value) END AS element
        FROM json_each(drafts.bcc_json)
        WHERE trim(COALESCE(json_extract(drafts.bcc_json, fullkey || '.email'), '')) <> ''
        ORDER BY key))
WHERE json_valid(bcc_json) AND json_type(bcc_json) = 'array'
  AND EXISTS (SELECT 1 FROM json_each(drafts.bcc_json)
              WHERE trim(COALESCE(json_extract(drafts.bcc_json, fullkey || '.email'), '')) = '');

UPDATE drafts SET unpushable_at = '' WHERE unpushable_at <> '';
