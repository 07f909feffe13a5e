-- Every stored batch of mail writes its full-text rows out as one new
-- segment, and the table merges segments in groups. At the default group
-- of 4 a word's entries were copied again at each of the many levels a
-- mailbox of this size reaches, and every copy freed the pages of the last
-- one, which secure delete overwrites: together the largest share of what
-- storing mail wrote to disk. Merging 16 segments at a time leaves fewer
-- levels, so each entry is copied far fewer times; a query reads a few
-- more, smaller segments.
INSERT INTO search_index (search_index, rank) VALUES ('automerge', 16);
INSERT INTO search_addresses (search_addresses, rank) VALUES ('automerge', 16);
