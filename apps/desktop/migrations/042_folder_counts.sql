-- The sidebar's folder counts, kept current instead of counted on every
-- call (counting read every membership: a quarter of a second at 100,000
-- messages). Triggers keep them in step with the memberships, read state
-- and threads they count, in the same statement as each change, whichever
-- code path writes it; so they commit or roll back with it.
--
-- folder_thread_counts holds, per folder and thread, the thread's messages
-- visible in the folder and how many of them are unread; a pair with none
-- has no row. folder_counts sums those rows per folder: messages, threads,
-- threads with an unread message.
--
-- Visible: in a trash or spam folder every member; elsewhere the members
-- that are in no trash or spam folder. So a message's first trash or spam
-- membership takes it out of its other folders' counts and its last one
-- puts it back.
--
-- Deleting a message or a folder first deletes its memberships (a BEFORE
-- trigger), so the membership triggers still see both rows; the cascade
-- that follows finds nothing left. A folder moving into or out of trash or
-- spam changes what every member of it counts for: its account is counted
-- afresh (rare: a server renaming its special folders).

CREATE TABLE folder_thread_counts (
    folder_id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    messages INTEGER NOT NULL,
    unread INTEGER NOT NULL,
    PRIMARY KEY (folder_id, thread_id)
) WITHOUT ROWID;

CREATE TABLE folder_counts (
    folder_id TEXT NOT NULL PRIMARY KEY,
    total INTEGER NOT NULL DEFAULT 0,
    threads INTEGER NOT NULL DEFAULT 0,
    unread_threads INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

CREATE TRIGGER folder_thread_counts_ai AFTER INSERT ON folder_thread_counts BEGIN
    INSERT INTO folder_counts (folder_id, total, threads, unread_threads)
    VALUES (NEW.folder_id, NEW.messages, 1, NEW.unread > 0)
    ON CONFLICT (folder_id) DO UPDATE SET total = total + excluded.total,
        threads = threads + 1, unread_threads = unread_threads + excluded.unread_threads;
END;

CREATE TRIGGER folder_thread_counts_au AFTER UPDATE ON folder_thread_counts BEGIN
    UPDATE folder_counts SET total = total + NEW.messages - OLD.messages,
        unread_threads = unread_threads + (NEW.unread > 0) - (OLD.unread > 0)
    WHERE folder_id = NEW.folder_id;
END;

CREATE TRIGGER folder_thread_counts_ad AFTER DELETE ON folder_thread_counts BEGIN
    UPDATE folder_counts SET total = total - OLD.messages, threads = threads - 1,
        unread_threads = unread_threads - (OLD.unread > 0)
    WHERE folder_id = OLD.folder_id;
END;

-- A membership in trash or spam. The first such membership takes the
-- message out of its other folders.
CREATE TRIGGER folder_counts_bin_membership_ai AFTER INSERT ON message_folders
WHEN (SELECT role FROM folders WHERE id = NEW.folder_id) IN ('trash', 'spam') BEGIN
    UPDATE folder_thread_counts
    SET messages = messages - 1,
        unread = unread - (SELECT unread = 1 FROM messages WHERE id = NEW.message_id)
    WHERE thread_id = (SELECT thread_id FROM messages WHERE id = NEW.message_id)
      AND folder_id IN (SELECT mf.folder_id FROM message_folders mf
                        JOIN folders f ON f.id = mf.folder_id
                        WHERE mf.message_id = NEW.message_id
                          AND f.role NOT IN ('trash', 'spam'))
      AND NOT EXISTS (SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
                      WHERE b.message_id = NEW.message_id AND b.folder_id <> NEW.folder_id
                        AND bf.role IN ('trash', 'spam'));
    DELETE FROM folder_thread_counts
    WHERE messages <= 0
      AND thread_id = (SELECT thread_id FROM messages WHERE id = NEW.message_id)
      AND folder_id IN (SELECT folder_id FROM message_folders WHERE message_id = NEW.message_id);
    INSERT INTO folder_thread_counts (folder_id, thread_id, messages, unread)
    SELECT NEW.folder_id, m.thread_id, 1, m.unread = 1 FROM messages m WHERE m.id = NEW.message_id
    ON CONFLICT (folder_id, thread_id) DO UPDATE SET messages = messages + 1,
        unread = unread + excluded.unread;
END;

CREATE TRIGGER folder_counts_membership_ai AFTER INSERT ON message_folders
WHEN (SELECT role FROM folders WHERE id = NEW.folder_id) NOT IN ('trash', 'spam') BEGIN
    INSERT INTO folder_thread_counts (folder_id, thread_id, messages, unread)
    SELECT NEW.folder_id, m.thread_id, 1, m.unread = 1 FROM messages m
    WHERE m.id = NEW.message_id
      AND NOT EXISTS (SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
                      WHERE b.message_id = NEW.message_id AND bf.role IN ('trash', 'spam'))
    ON CONFLICT (folder_id, thread_id) DO UPDATE SET messages = messages + 1,
        unread = unread + excluded.unread;
END;

-- Leaving trash or spam. After the last such membership the message counts
-- in its other folders again.
CREATE TRIGGER folder_counts_bin_membership_ad AFTER DELETE ON message_folders
WHEN (SELECT role FROM folders WHERE id = OLD.folder_id) IN ('trash', 'spam') BEGIN
    UPDATE folder_thread_counts
    SET messages = messages - 1,
        unread = unread - (SELECT unread = 1 FROM messages WHERE id = OLD.message_id)
    WHERE folder_id = OLD.folder_id
      AND thread_id = (SELECT thread_id FROM messages WHERE id = OLD.message_id);
    DELETE FROM folder_thread_counts
    WHERE messages <= 0 AND folder_id = OLD.folder_id
      AND thread_id = (SELECT thread_id FROM messages WHERE id = OLD.message_id);
    INSERT INTO folder_thread_counts (folder_id, thread_id, messages, unread)
    SELECT mf.folder_id, m.thread_id, 1, m.unread = 1
    FROM messages m JOIN message_folders mf ON mf.message_id = m.id
    WHERE m.id = OLD.message_id
      AND NOT EXISTS (SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
                      WHERE b.message_id = OLD.message_id AND bf.role IN ('trash', 'spam'))
    ON CONFLICT (folder_id, thread_id) DO UPDATE SET messages = messages + 1,
        unread = unread + excluded.unread;
END;

CREATE TRIGGER folder_counts_membership_ad AFTER DELETE ON message_folders
WHEN (SELECT role FROM folders WHERE id = OLD.folder_id) NOT IN ('trash', 'spam') BEGIN
    UPDATE folder_thread_counts
    SET messages = messages - 1,
        unread = unread - (SELECT unread = 1 FROM messages WHERE id = OLD.message_id)
    WHERE folder_id = OLD.folder_id
      AND thread_id = (SELECT thread_id FROM messages WHERE id = OLD.message_id)
      AND NOT EXISTS (SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
                      WHERE b.message_id = OLD.message_id AND bf.role IN ('trash', 'spam'));
    DELETE FROM folder_thread_counts
    WHERE messages <= 0 AND folder_id = OLD.folder_id
      AND thread_id = (SELECT thread_id FROM messages WHERE id = OLD.message_id);
END;

-- A message changing thread (threading merges) or read state moves its
-- share in every folder it is visible in.
CREATE TRIGGER folder_counts_message_au AFTER UPDATE OF thread_id, unread ON messages
WHEN OLD.thread_id IS NOT NEW.thread_id OR (OLD.unread = 1) IS NOT (NEW.unread = 1) BEGIN
    UPDATE folder_thread_counts
    SET messages = messages - 1, unread = unread - (OLD.unread = 1)
    WHERE thread_id = OLD.thread_id
      AND folder_id IN (SELECT mf.folder_id FROM message_folders mf
                        JOIN folders f ON f.id = mf.folder_id
                        WHERE mf.message_id = NEW.id
                          AND (f.role IN ('trash', 'spam') OR NOT EXISTS (
                              SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
                              WHERE b.message_id = NEW.id AND bf.role IN ('trash', 'spam'))));
    DELETE FROM folder_thread_counts
    WHERE messages <= 0 AND thread_id = OLD.thread_id
      AND folder_id IN (SELECT folder_id FROM message_folders WHERE message_id = NEW.id);
    INSERT INTO folder_thread_counts (folder_id, thread_id, messages, unread)
    SELECT mf.folder_id, NEW.thread_id, 1, NEW.unread = 1
    FROM message_folders mf JOIN folders f ON f.id = mf.folder_id
    WHERE mf.message_id = NEW.id
      AND (f.role IN ('trash', 'spam') OR NOT EXISTS (
          SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
          WHERE b.message_id = NEW.id AND bf.role IN ('trash', 'spam')))
    ON CONFLICT (folder_id, thread_id) DO UPDATE SET messages = messages + 1,
        unread = unread + excluded.unread;
END;

CREATE TRIGGER folder_counts_message_bd BEFORE DELETE ON messages BEGIN
    DELETE FROM message_folders WHERE message_id = OLD.id;
END;

CREATE TRIGGER folder_counts_folder_bd BEFORE DELETE ON folders BEGIN
    DELETE FROM message_folders WHERE folder_id = OLD.id;
END;

CREATE TRIGGER folder_counts_folder_ad AFTER DELETE ON folders BEGIN
    DELETE FROM folder_thread_counts WHERE folder_id = OLD.id;
    DELETE FROM folder_counts WHERE folder_id = OLD.id;
END;

CREATE TRIGGER folder_counts_folder_role_au AFTER UPDATE OF role ON folders
WHEN (OLD.role IN ('trash', 'spam')) IS NOT (NEW.role IN ('trash', 'spam')) BEGIN
    DELETE FROM folder_thread_counts
    WHERE folder_id IN (SELECT id FROM folders WHERE account_id = NEW.account_id);
    INSERT INTO folder_thread_counts (folder_id, thread_id, messages, unread)
    SELECT mf.folder_id, m.thread_id, COUNT(*), SUM(m.unread = 1)
    FROM folders f JOIN message_folders mf ON mf.folder_id = f.id
    JOIN messages m ON m.id = mf.message_id
    WHERE f.account_id = NEW.account_id
      AND (f.role IN ('trash', 'spam') OR NOT EXISTS (
          SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
          WHERE b.message_id = mf.message_id AND bf.role IN ('trash', 'spam')))
    GROUP BY mf.folder_id, m.thread_id;
END;

INSERT INTO folder_thread_counts (folder_id, thread_id, messages, unread)
SELECT mf.folder_id, m.thread_id, COUNT(*), SUM(m.unread = 1)
FROM folders f JOIN message_folders mf ON mf.folder_id = f.id
JOIN messages m ON m.id = mf.message_id
WHERE f.role IN ('trash', 'spam') OR NOT EXISTS (
    SELECT 1 FROM message_folders b JOIN folders bf ON bf.id = b.folder_id
    WHERE b.message_id = mf.message_id AND bf.role IN ('trash', 'spam'))
GROUP BY mf.folder_id, m.thread_id;
