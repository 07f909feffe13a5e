-- How far back each folder's mail is known to be local; unknown until the
-- sync engine's coverage fill records it.
ALTER TABLE folders ADD COLUMN coverage TEXT NOT NULL DEFAULT 'unknown' CHECK (coverage IN ('unknown', 'whole', 'since'));
ALTER TABLE folders ADD COLUMN complete_since TEXT CHECK ((coverage = 'since') = (complete_since IS NOT NULL));
