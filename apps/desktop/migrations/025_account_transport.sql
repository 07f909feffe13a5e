-- How a Gmail account connects: the REST API or IMAP and SMTP.
ALTER TABLE accounts ADD COLUMN transport TEXT NOT NULL DEFAULT 'api' CHECK (transport IN ('api', 'imap'));
