-- What AI agents may do with each account; nothing until the user says so.
ALTER TABLE accounts ADD COLUMN agent_access TEXT NOT NULL DEFAULT 'none' CHECK (agent_access IN ('none', 'read', 'act'));
